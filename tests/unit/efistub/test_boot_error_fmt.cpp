// boot_error_fmt: the formatted text reaches boot_error (caught here through
// --wrap) without the one line feed that ends it, unless the text was cut.
#include <gtest/gtest.h>

#include <string>

#include "efistub/efi_boot_error.h"

struct halted {
  std::string message;
};
extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw halted{message}; }

namespace {

template <typename... A>
std::string message_of(const char* format, A... args) {
  try {
    boot_error_fmt(format, args...);
  } catch (const halted& h) {
    return h.message;
  }
  ADD_FAILURE() << "boot_error_fmt came back";
  return {};
}

TEST(boot_error_fmt, drops_one_final_line_feed_of_a_text_that_fitted) {
  EXPECT_EQ(message_of("Failed to %s: %d\n", "allocate", -3), "Failed to allocate: -3");
  EXPECT_EQ(message_of("two\n\n"), "two\n");
  EXPECT_EQ(message_of("no line feed %x", 0xab), "no line feed ab");
  EXPECT_EQ(message_of("\n"), "");
  EXPECT_EQ(message_of(""), "");
}

TEST(boot_error_fmt, keeps_the_buffer_whole_at_the_1_kib_edge) {
  const std::string a1022(1022, 'a');
  // 1023 bytes fit with the terminator: the line feed goes.
  EXPECT_EQ(message_of("%s\n", a1022.c_str()), a1022);
  // Longer texts are cut to 1023 bytes; a line feed that happens to end the
  // cut text is not the text's end and stays.
  EXPECT_EQ(message_of("%s\ntail", a1022.c_str()), a1022 + "\n");
  const std::string a2000(2000, 'b');
  EXPECT_EQ(message_of("%s\n", a2000.c_str()), std::string(1023, 'b'));
}

}  // namespace
