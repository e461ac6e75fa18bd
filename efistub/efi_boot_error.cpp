#include "efistub/efi_boot_error.h"

#include "base/console.h"
#include "efistub/efi_format.h"

namespace {
constexpr unsigned boot_error_buffer_bytes = 1024;
char boot_error_buffer[boot_error_buffer_bytes];
}  // namespace

void boot_error_fmt(const char* format, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, format);
  int32_t length = efi_format_text_va(boot_error_buffer, sizeof boot_error_buffer, format, args);
  __builtin_va_end(args);
  // boot_error puts line breaks around the text itself; a cut text keeps
  // what it has.
  if (length > 0 && uint32_t(length) < sizeof boot_error_buffer && boot_error_buffer[length - 1] == '\n')
    boot_error_buffer[length - 1] = 0;
  boot_error(boot_error_buffer);
}
