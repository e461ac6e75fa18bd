#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_secure_boot.h"
#include "image/boot_param_page.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t volatile_attributes = efi_variable_bootservice_access | efi_variable_runtime_access;
constexpr uint32_t nv_attributes = volatile_attributes | efi_variable_non_volatile;
const char* const enabled_text = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char* const unknown_text = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

class efi_secure_boot : public efi_fw_test {
 protected:
  void SetUp() override {
    efi_fw_test::SetUp();
    saved_threshold = efi_print_threshold;
    efi_print_threshold = 10;  // level 6 shows
  }
  void TearDown() override {
    efi_print_threshold = saved_threshold;
    efi_fw_test::TearDown();
  }
  uint8_t mode() {
    uint8_t m = 0;
    run([&] { m = efi_secure_boot_mode(); });
    return m;
  }
  int32_t saved_threshold = 0;
};

TEST_P(efi_secure_boot, variables_decide_the_mode) {
  struct var {
    uint32_t attributes;
    bytes data;
  };
  struct row {
    const char* what;
    std::optional<var> secure_boot, setup_mode, mok;
    uint8_t want;
  };
  const row rows[] = {
      {"no SecureBoot", std::nullopt, var{volatile_attributes, {1}}, std::nullopt, secure_boot_mode_disabled},
      {"SecureBoot 1, user mode", var{volatile_attributes, {1}}, var{volatile_attributes, {0}}, std::nullopt,
       secure_boot_mode_enabled},
      {"SecureBoot 0", var{volatile_attributes, {0}}, var{volatile_attributes, {0}}, std::nullopt,
       secure_boot_mode_disabled},
      {"setup mode", var{volatile_attributes, {1}}, var{volatile_attributes, {1}}, std::nullopt,
       secure_boot_mode_disabled},
      {"SetupMode missing", var{volatile_attributes, {1}}, std::nullopt, std::nullopt, secure_boot_mode_enabled},
      {"SetupMode 2 is user mode", var{volatile_attributes, {1}}, var{volatile_attributes, {2}}, std::nullopt,
       secure_boot_mode_enabled},
      {"SetupMode of 2 bytes", var{volatile_attributes, {1}}, var{volatile_attributes, {1, 1}}, std::nullopt,
       secure_boot_mode_enabled},
      {"volatile MokSBStateRT 1", var{volatile_attributes, {1}}, var{volatile_attributes, {0}},
       var{volatile_attributes, {1}}, secure_boot_mode_disabled},
      {"non-volatile MokSBStateRT 1", var{volatile_attributes, {1}}, var{volatile_attributes, {0}},
       var{nv_attributes, {1}}, secure_boot_mode_enabled},
      {"MokSBStateRT 2", var{volatile_attributes, {1}}, var{volatile_attributes, {0}},
       var{volatile_attributes, {2}}, secure_boot_mode_enabled},
      {"MokSBStateRT of 2 bytes", var{volatile_attributes, {1}}, var{volatile_attributes, {0}},
       var{volatile_attributes, {1, 0}}, secure_boot_mode_enabled},
      {"SecureBoot 0xff", var{volatile_attributes, {0xff}}, var{volatile_attributes, {0}}, std::nullopt,
       secure_boot_mode_enabled},
      {"SecureBoot of 2 bytes", var{volatile_attributes, {1, 0}}, var{volatile_attributes, {0}}, std::nullopt,
       secure_boot_mode_unknown},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    if (r.secure_boot) fw.set_variable(u"SecureBoot", efi_global_variable_guid, r.secure_boot->attributes, r.secure_boot->data);
    if (r.setup_mode) fw.set_variable(u"SetupMode", efi_global_variable_guid, r.setup_mode->attributes, r.setup_mode->data);
    if (r.mok) fw.set_variable(u"MokSBStateRT", efi_shim_lock_guid, r.mok->attributes, r.mok->data);
    // The shim's variable in the wrong space is not the one asked for.
    fw.set_variable(u"MokSBStateRT", efi_global_variable_guid, volatile_attributes, {1});
    EXPECT_EQ(mode(), r.want);
    const char* text = r.want == secure_boot_mode_enabled ? enabled_text
                       : r.want == secure_boot_mode_unknown ? unknown_text
                                                            : "";
    EXPECT_EQ(fw.conout_text, text);
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

TEST_P(efi_secure_boot, reads_are_one_byte_each_in_this_order) {
  fw.set_variable(u"SecureBoot", efi_global_variable_guid, volatile_attributes, {1});
  fw.set_variable(u"SetupMode", efi_global_variable_guid, volatile_attributes, {0});
  struct seen {
    std::string name;
    bool attributes;
    uint64_t size;
  };
  std::vector<seen> reads;
  fw.rt(efi_rt_get_variable).hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
    std::u16string name(c.ptr<const char16_t>(0));
    reads.push_back({sim_utf16_to_utf8(name), c[2] != 0, c.get_word(3)});
    return std::nullopt;
  };
  EXPECT_EQ(mode(), secure_boot_mode_enabled);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].name, "SecureBoot");
  EXPECT_EQ(reads[1].name, "SetupMode");
  EXPECT_EQ(reads[2].name, "MokSBStateRT");
  EXPECT_FALSE(reads[0].attributes);
  EXPECT_FALSE(reads[1].attributes);
  EXPECT_TRUE(reads[2].attributes);
  for (const auto& r : reads) EXPECT_EQ(r.size, 1u) << r.name;
}

TEST_P(efi_secure_boot, only_the_first_read_can_leave_the_state_unknown) {
  struct row {
    const char* what;
    unsigned failing_call;  // of GetVariable
    efi_status status;
    uint8_t setup_mode;     // stored value
    uint8_t want;
  };
  // A failed read writes nothing: were its variable's stored value believed
  // anyway, the last two rows would say "disabled".
  const row rows[] = {
      {"SecureBoot unreadable", 1, EFI_DEVICE_ERROR, 0, secure_boot_mode_unknown},
      {"SecureBoot access denied", 1, EFI_ACCESS_DENIED, 0, secure_boot_mode_unknown},
      {"SecureBoot not found", 1, EFI_NOT_FOUND, 0, secure_boot_mode_disabled},
      {"SetupMode unreadable counts as user mode", 2, EFI_DEVICE_ERROR, 1, secure_boot_mode_enabled},
      {"MokSBStateRT unreadable counts as absent", 3, EFI_DEVICE_ERROR, 0, secure_boot_mode_enabled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    fw.set_variable(u"SecureBoot", efi_global_variable_guid, volatile_attributes, {1});
    fw.set_variable(u"SetupMode", efi_global_variable_guid, volatile_attributes, {r.setup_mode});
    if (r.failing_call == 3) fw.set_variable(u"MokSBStateRT", efi_shim_lock_guid, volatile_attributes, {1});
    fw.rt(efi_rt_get_variable).fail_call(r.failing_call, r.status);
    EXPECT_EQ(mode(), r.want);
    EXPECT_EQ(fw.conout_text, r.want == secure_boot_mode_unknown ? unknown_text
                              : r.want == secure_boot_mode_enabled ? enabled_text
                                                                   : "");
  }
}

TEST_P(efi_secure_boot, the_enabled_message_needs_the_debug_threshold) {
  fw.set_variable(u"SecureBoot", efi_global_variable_guid, volatile_attributes, {1});
  efi_print_threshold = 5;
  EXPECT_EQ(mode(), secure_boot_mode_enabled);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(efi_secure_boot, read_variable_returns_the_size_and_attributes) {
  fw.set_variable(u"Blob", efi_global_variable_guid, nv_attributes, {1, 2, 3, 4, 5});
  run([&] {
    // On the stack of the run: below 4 GiB in mixed mode.
    efi_guid g = efi_global_variable_guid;
    uint32_t attributes = 0;
    uint8_t data[8] = {};
    uint64_t size = 3;
    EXPECT_EQ(efi_read_variable(u"Blob", &g, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    size = sizeof data;
    EXPECT_EQ(efi_read_variable(u"Blob", &g, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(attributes, nv_attributes);
    EXPECT_EQ(bytes(data, data + 6), (bytes{1, 2, 3, 4, 5, 0}));
  });
}

EFI_BOTH_WIDTHS(efi_secure_boot);

}  // namespace
