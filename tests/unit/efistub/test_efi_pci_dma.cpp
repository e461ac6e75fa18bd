// Stopping PCI DMA before boot services end: which devices are disconnected
// and which bridges lose their bus-master bit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "efistub/efi_display.h"
#include "efistub/efi_exit_boot.h"
#include "efistub/efi_options.h"
#include "efistub/efi_pci_dma.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

struct pci_device {
  std::string name;
  uint64_t bus;
  uint16_t pci_class;
  uint16_t command = 0;
  bool write_fails = false;
  bool null_interface = false;
};

struct pci_dma : efi_fw_test {
  std::map<uint64_t, std::string> name_of;  // handle -> device
  std::vector<std::string> disconnected;
  std::vector<std::pair<std::string, uint16_t>> writes;  // command words written
  std::map<std::string, std::map<uint32_t, uint16_t>> config;
  unsigned pci_calls = 0;

  void SetUp() override {
    efi_fw_test::SetUp();
    efi_display_handle = 0;
    fw.fill(fw.bs(efi_bs_disconnect_controller), [this](sim_efi_call& c) {
      EXPECT_EQ(c[1], 0u);
      EXPECT_EQ(c[2], 0u);
      disconnected.push_back(name_of.count(c[0]) ? name_of[c[0]] : "?");
      return EFI_SUCCESS;
    });
  }
  void TearDown() override {
    efi_display_handle = 0;
    efi_fw_test::TearDown();
  }

  uint64_t add(const pci_device& d) {
    config[d.name] = {{pci_class_offset, d.pci_class}, {pci_command_offset, d.command}};
    sim_efi_record r;
    auto access = [this, d](bool write) {
      return [this, d, write](sim_efi_call& c) {
        ++pci_calls;
        EXPECT_EQ(c[1], efi_pci_io_width_uint16);
        EXPECT_EQ(c[3], 1u);
        uint16_t* value = c.ptr<uint16_t>(4);
        if (write) {
          writes.push_back({d.name, *value});
          if (d.write_fails) return EFI_DEVICE_ERROR;
          config[d.name][uint32_t(c[2])] = *value;
        } else {
          *value = config[d.name][uint32_t(c[2])];
        }
        return EFI_SUCCESS;
      };
    };
    for (unsigned i = 0; i < efi_pci_io_function_count; ++i) {
      std::string fn = d.name + ".f" + std::to_string(i);
      if (i == efi_pci_io_get_location) {
        r.fn(fn, "woooo", [this, d](sim_efi_call& c) {
          ++pci_calls;
          c.put_word(1, 0);
          c.put_word(2, d.bus);
          c.put_word(3, 2);
          c.put_word(4, 0);
          return EFI_SUCCESS;
        });
      } else if (i == efi_pci_io_pci_read) {
        r.fn(fn, "wwwwp", access(false));
      } else if (i == efi_pci_io_pci_write) {
        r.fn(fn, "wwwwp", access(true));
      } else {
        r.fn(fn, "w");
      }
    }
    r.u64(0).word(0);
    uint64_t handle = fw.install_protocol(efi_pci_io_protocol_guid, d.null_interface ? 0 : fw.build(r));
    name_of[handle] = d.name;
    return handle;
  }
};

// One machine with every kind of device the pass must tell apart.
TEST_P(pci_dma, disconnects_devices_off_bus_0_and_clears_bridge_bus_masters) {
  add({"storage@0", 0, 0x0100});
  add({"vga@1", 1, 0x0300});
  add({"display@2", 2, 0x0380});
  add({"bridge@0", 0, 0x0604, 0x0507});
  add({"quiet-bridge@0", 0, 0x0604, 0x0003});
  add({"bridge@3-fails", 3, 0x0604, 0x0006, true});
  add({"null", 5, 0x0604, 0x0004, false, true});
  add({"nic@4", 4, 0x0200, 0x0007});
  add({"late-bridge@0", 0, 0x0604, 0x0004});
  efi_opt_disable_early_pci_dma = 1;
  run([] { efi_quiesce_pci_dma(); });

  EXPECT_EQ(disconnected, (std::vector<std::string>{"display@2", "bridge@3-fails", "nic@4"}));
  // Only bit 2 changes; a bridge without it is read and left alone; a device
  // that is no bridge keeps its bit; a failing write does not stop the rest.
  EXPECT_EQ(writes, (std::vector<std::pair<std::string, uint16_t>>{
                        {"bridge@0", 0x0503}, {"bridge@3-fails", 0x0002}, {"late-bridge@0", 0x0000}}));
  EXPECT_EQ(config["nic@4"][pci_command_offset], 0x0007);
  EXPECT_EQ(fw.conout_text, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_TRUE(fw.live_allocations().empty()) << "the handle buffer is freed";
}

// The screen the kernel was told about stays alive even when its controller
// sits behind a bridge; another display there is still disconnected.
TEST_P(pci_dma, the_controller_of_the_described_screen_keeps_its_driver) {
  uint64_t screen_pci = add({"screen@1", 1, 0x0380});
  add({"other-display@2", 2, 0x0380});
  // The GOP sits on a child handle whose path extends the controller's.
  std::vector<uint8_t> controller_path = {1, 1, 6, 0, 0, 2, 0x7f, 0xff, 4, 0};
  std::vector<uint8_t> gop_path = {1, 1, 6, 0, 0, 2, 2, 3, 8, 0, 0, 1, 0, 0, 0x7f, 0xff, 4, 0};
  fw.device_paths[screen_pci] = controller_path;
  auto* path = static_cast<uint8_t*>(fw.low(gop_path.size()));
  std::copy(gop_path.begin(), gop_path.end(), path);
  efi_display_handle = fw.install_protocol(efi_device_path_protocol_guid, uint64_t(uintptr_t(path)));
  run([] { efi_quiesce_pci_dma(); });
  EXPECT_EQ(disconnected, (std::vector<std::string>{"other-display@2"}));
}

TEST_P(pci_dma, without_pci_handles_only_the_message_is_printed) {
  run([] { efi_quiesce_pci_dma(); });
  EXPECT_EQ(fw.conout_text, "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  EXPECT_TRUE(disconnected.empty());

  fw.conout_text.clear();
  add({"nic@4", 4, 0x0200});
  fw.bs(efi_bs_locate_handle_buffer).fail_call(2, EFI_OUT_OF_RESOURCES);
  run([] { efi_quiesce_pci_dma(); });
  EXPECT_EQ(fw.conout_text, "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  EXPECT_TRUE(disconnected.empty());
  EXPECT_EQ(pci_calls, 0u);
}

// The pass runs from the exit preparation only when the option asks for it.
TEST_P(pci_dma, the_option_decides_whether_any_pci_call_is_made) {
  for (uint8_t option : {0, 1}) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    add({"bridge@0", 0, 0x0604, 0x0004});
    add({"nic@1", 1, 0x0200, 0x0004});
    efi_opt_disable_early_pci_dma = option;
    efi_e820_overflow overflow{};
    run([&] { EXPECT_EQ(efi_prepare_exit(&overflow), EFI_SUCCESS); });
    EXPECT_EQ(pci_calls, option ? 7u : 0u) << int(option);
    EXPECT_EQ(disconnected.size(), option ? 1u : 0u) << int(option);
    pci_calls = 0;
    disconnected.clear();
    writes.clear();
  }
  efi_opt_disable_early_pci_dma = 0;
}

EFI_BOTH_WIDTHS(pci_dma);

}  // namespace
