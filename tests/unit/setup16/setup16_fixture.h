// A PC as a loader leaves it for the 16-bit setup: segment 0x1000 with the
// header loaded at 0x1F1, SS = DS, SP = 0xFFF0, the 8042 and port 0x92, a VGA
// card in text mode 3 without VESA, no hard disks, the setup's data as its
// entry leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup16/setup16.h"
#include "tests/sim/sim.h"

inline boot_protocol_header loader_header() {
  boot_protocol_header h;
  std::memset(&h, 0, sizeof h);
  h.setup_sector_count = 39;
  h.boot_sector_signature = boot_sector_signature_value;
  h.setup_jump[0] = setup_jump_opcode;
  h.setup_jump[1] = setup_jump_displacement;
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = protocol_version_value;
  h.video_mode_request = video_mode_request_default;
  h.setup_move_bytes = setup_move_bytes_value;
  h.entry32_address = entry32_address_default;
  // What a current loader writes.
  h.loader_id = 0xB0;
  h.load_flag_bits = load_flag_bits_value | load_flag_heap_limit_valid;
  h.setup_heap_limit = 0xFE00;
  h.cmdline_address_low = 0x20000;
  return h;
}

class setup16_machine : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_reset();
    sim_add_kbc();
    sim_add_port92();
    sim_video_vga();
    sim_set_cpu(sim_cpu_qemu64());
    sim.real = sim_real_mode{};
    sim_setup16_load();
    load_header(loader_header());
  }

  void load_header(const boot_protocol_header& h) {
    std::memcpy(sim_real_ptr(sim.real.ds, boot_protocol_header_offset), &h, sizeof h);
  }
  boot_protocol_header& loaded_header() {
    return *reinterpret_cast<boot_protocol_header*>(sim_real_ptr(sim.real.ds, boot_protocol_header_offset));
  }
  void put_text(uint32_t linear, const std::string& text) {
    std::memcpy(sim.low_memory.data() + linear, text.c_str(), text.size() + 1);
  }
  boot_param_page& page() { return setup16_param_page; }

  std::vector<sim_bios_call> calls_of(uint8_t vector) const {
    std::vector<sim_bios_call> out;
    for (auto& c : sim.bios.calls)
      if (c.vector == vector) out.push_back(c);
    return out;
  }
  size_t port_writes_to(uint16_t port) const {
    size_t n = 0;
    for (auto& a : sim.port_log)
      if (a.dir == sim_dir::out && a.port == port) n++;
    return n;
  }
  size_t port_reads_of(uint16_t port) const {
    size_t n = 0;
    for (auto& a : sim.port_log)
      if (a.dir == sim_dir::in && a.port == port) n++;
    return n;
  }
};
