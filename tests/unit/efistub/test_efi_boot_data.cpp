#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efistub/efi_boot_data.h"
#include "efistub/efi_protocols.h"
#include "image/boot_param_page.h"
#include "tests/unit/efistub/efi_fw_fixture.h"
#include "tests/unit/efistub/smbios_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

struct pci_device {
  uint16_t vendor = 0x1234, device = 0x1111;
  uint64_t segment = 0, bus = 0, dev = 2, function = 0;
  bytes rom;                // empty: RomImage NULL
  uint64_t rom_size = ~0ull;  // ~0: the ROM's own size
};

struct boot_data_test : efi_fw_test {
  boot_param_page* page = nullptr;
  unsigned devices = 0;

  void SetUp() override {
    efi_fw_test::SetUp();
    page = fw.low_of<boot_param_page>();
  }

  // Fresh firmware and page for the next row of a table.
  virtual void restart() {
    fw.reset(GetParam());
    sim_efi_attach();
    page = fw.low_of<boot_param_page>();
    devices = 0;
  }

  // A PCI I/O interface on a new handle; its functions are "PCIn.Read" and
  // "PCIn.GetLocation".
  uint64_t add_device(const pci_device& d) {
    const std::string p = "PCI" + std::to_string(devices++) + ".";
    uint64_t image = 0;
    if (!d.rom.empty()) {
      image = uint64_t(uintptr_t(fw.low(d.rom.size())));
      std::memcpy(reinterpret_cast<void*>(image), d.rom.data(), d.rom.size());
    }
    sim_efi_record r;
    for (unsigned i = 0; i < efi_pci_io_function_count; ++i) {
      if (i == efi_pci_io_pci_read) {
        r.fn(p + "Read", "wwwwp", [d](sim_efi_call& c) -> efi_status {
          EXPECT_EQ(c[1], efi_pci_io_width_uint16);
          EXPECT_EQ(c[3], 1u);
          if (c[2] == 0) std::memcpy(c.ptr(4), &d.vendor, 2);
          else if (c[2] == 2) std::memcpy(c.ptr(4), &d.device, 2);
          else return EFI_UNSUPPORTED;
          return EFI_SUCCESS;
        });
      } else if (i == efi_pci_io_get_location) {
        r.fn(p + "GetLocation", "woooo", [d](sim_efi_call& c) -> efi_status {
          c.put_word(1, d.segment);
          c.put_word(2, d.bus);
          c.put_word(3, d.dev);
          c.put_word(4, d.function);
          return EFI_SUCCESS;
        });
      } else {
        r.fn(p + std::to_string(i), "w");
      }
    }
    r.u64(d.rom_size != ~0ull ? d.rom_size : d.rom.size()).word(image);
    return fw.install_protocol(efi_pci_io_protocol_guid, fw.build(r));
  }

  void collect() {
    run([&] { efi_collect_boot_data(page); });
  }

  std::vector<const boot_data_node*> list() const {
    std::vector<const boot_data_node*> nodes;
    for (uint64_t at = page->boot_protocol_header.boot_data_list; at && nodes.size() < 10000;
         at = reinterpret_cast<const boot_data_node*>(uintptr_t(at))->next_node)
      nodes.push_back(reinterpret_cast<const boot_data_node*>(uintptr_t(at)));
    return nodes;
  }

  const sim_efi_alloc* allocation(const void* p) const {
    auto it = fw.live.find(uint64_t(uintptr_t(p)));
    return it == fw.live.end() ? nullptr : &it->second;
  }

  // A node a loader put in the list.
  boot_data_node* loader_node(uint32_t kind = 0x99) {
    auto* n = fw.low_of<boot_data_node>();
    n->node_kind = kind;
    return n;
  }
};

bytes rom_bytes(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  b[0] = 0x55;
  b[1] = 0xaa;
  return b;
}

// A ROM node is a pool allocation of its own, 8-byte aligned, so the record
// may be read in place from the node's address.
const pci_rom_payload* as_rom(const void* node) { return static_cast<const pci_rom_payload*>(node); }

// ---------------------------------------------------------------------------
// PCI option ROMs

class pci_roms : public boot_data_test {};

TEST_P(pci_roms, each_rom_becomes_a_node_behind_the_loaders) {
  boot_data_node* first = loader_node();
  page->boot_protocol_header.boot_data_list = uint64_t(uintptr_t(first));
  pci_device a;
  a.vendor = 0x1af4;
  a.device = 0x1000;
  a.segment = 1;
  a.bus = 0x12;
  a.dev = 3;
  a.function = 7;
  a.rom = rom_bytes(0x9c00, 1);
  pci_device without_rom;  // RomImage NULL
  pci_device zero_size;
  zero_size.rom = rom_bytes(16, 2);
  zero_size.rom_size = 0;
  pci_device b;
  b.vendor = 0x8086;
  b.device = 0x100e;
  b.dev = 5;
  b.rom = rom_bytes(0x3d000, 3);
  add_device(a);
  add_device(without_rom);
  add_device(zero_size);
  add_device(b);
  collect();

  auto nodes = list();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], first);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const pci_device& d = i == 0 ? a : b;
    const pci_rom_payload* r = as_rom(nodes[1 + i]);
    EXPECT_EQ(r->node.node_kind, uint32_t(pci_option_rom));
    EXPECT_EQ(r->node.node_data_bytes, d.rom.size() + 0x30);
    EXPECT_EQ(r->vendor_id, d.vendor);
    EXPECT_EQ(r->device_id, d.device);
    EXPECT_EQ(std::memcmp(r->reserved, "\0\0\0\0", 4), 0);
    EXPECT_EQ(r->rom_length, d.rom.size());
    EXPECT_EQ(r->pci_segment, d.segment);
    EXPECT_EQ(r->pci_bus, d.bus);
    EXPECT_EQ(r->pci_device, d.dev);
    EXPECT_EQ(r->pci_function, d.function);
    EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(r + 1), reinterpret_cast<const uint8_t*>(r + 1) + d.rom.size()),
              d.rom);
    const sim_efi_alloc* alloc = allocation(r);
    ASSERT_NE(alloc, nullptr);
    EXPECT_TRUE(alloc->pool);
    EXPECT_EQ(alloc->memory_type, efi_loader_data);
    EXPECT_EQ(alloc->bytes, d.rom.size() + 0x40);
  }
  EXPECT_EQ(nodes[2]->next_node, 0u);
  // The handle buffer went back; only the two nodes are kept.
  EXPECT_EQ(fw.live_allocations().size(), 2u);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(pci_roms, the_size_limit_is_sixteen_mib) {
  for (uint64_t size : {uint64_t(0x1000000), uint64_t(0x1000001)}) {
    SCOPED_TRACE(size);
    restart();
    pci_device d;
    d.rom = rom_bytes(64, 9);
    d.rom_size = size;
    // The image the device reports is that long.
    uint64_t image = 0;
    fw.allocate_pool(efi_boot_services_data, size, image);
    std::memset(reinterpret_cast<void*>(image), 0xc3, size);
    uint64_t iface = 0;
    uint64_t handle = add_device(d);
    for (const auto& h : fw.handles)
      if (h.handle == handle) iface = h.protocols[0].second;
    const size_t image_at = mixed() ? offsetof(efi_pci_io32, rom_image) : offsetof(efi_pci_io64, rom_image);
    std::memcpy(reinterpret_cast<void*>(iface + image_at), &image, mixed() ? 4 : 8);
    collect();
    auto nodes = list();
    if (size > pci_rom_size_limit) {
      EXPECT_TRUE(nodes.empty());
      EXPECT_EQ(fw.live_allocations().size(), 1u);  // the image alone
    } else {
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0]->node_data_bytes, 0x1000030u);
      EXPECT_EQ(allocation(nodes[0])->bytes, 0x1000040u);
      const auto* rom = reinterpret_cast<const uint8_t*>(as_rom(nodes[0]) + 1);
      EXPECT_EQ(rom[0], 0xc3);
      EXPECT_EQ(rom[size - 1], 0xc3);
    }
  }
}

TEST_P(pci_roms, a_failing_device_is_skipped_and_the_next_one_served) {
  struct row {
    const char* what;
    void (*fault)(sim_efi_firmware& fw);
    const char* printed;
  };
  const row rows[] = {
      {"HandleProtocol fails", [](sim_efi_firmware& fw) { fw.bs(efi_bs_handle_protocol).fail_call(1, EFI_UNSUPPORTED); },
       ""},
      {"HandleProtocol gives NULL",
       [](sim_efi_firmware& fw) {
         fw.bs(efi_bs_handle_protocol).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
           if (c.fn.calls != 1) return std::nullopt;
           c.put_word(2, 0);
           return EFI_SUCCESS;
         };
       },
       ""},
      {"node allocation fails",
       [](sim_efi_firmware& fw) { fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"vendor unreadable", [](sim_efi_firmware& fw) { fw.fn("PCI0.Read").fail_call(1, EFI_DEVICE_ERROR); },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device unreadable", [](sim_efi_firmware& fw) { fw.fn("PCI0.Read").fail_call(2, EFI_DEVICE_ERROR); },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"GetLocation fails", [](sim_efi_firmware& fw) { fw.fn("PCI0.GetLocation").fail_call(1, EFI_UNSUPPORTED); },
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    pci_device bad, good;
    bad.rom = rom_bytes(0x800, 4);
    good.rom = rom_bytes(0x400, 5);
    good.vendor = 0x5678;
    add_device(bad);
    add_device(good);
    r.fault(fw);
    collect();
    auto nodes = list();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(as_rom(nodes[0])->vendor_id, 0x5678);
    EXPECT_EQ(as_rom(nodes[0])->rom_length, 0x400u);
    EXPECT_EQ(fw.live_allocations().size(), 1u) << "a half-made node is freed";
    EXPECT_EQ(fw.conout_text, r.printed);
  }
}

TEST_P(pci_roms, no_pci_handles_is_quiet) {
  collect();
  EXPECT_EQ(page->boot_protocol_header.boot_data_list, 0u);
  EXPECT_TRUE(fw.live_allocations().empty());
  EXPECT_EQ(fw.conout_text, "");

  // A failed search that still handed a buffer back: the buffer is freed.
  pci_device d;
  d.rom = rom_bytes(32, 1);
  add_device(d);
  fw.bs(efi_bs_locate_handle_buffer).hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
    uint64_t buffer = 0;
    fw.allocate_pool(efi_boot_services_data, 8, buffer);
    c.put_word(4, buffer);
    return EFI_DEVICE_ERROR;
  };
  collect();
  EXPECT_EQ(page->boot_protocol_header.boot_data_list, 0u);
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(pci_roms, a_loader_list_that_does_not_end_takes_nothing) {
  // A cycle.
  boot_data_node* n = loader_node();
  n->next_node = uint64_t(uintptr_t(n));
  page->boot_protocol_header.boot_data_list = uint64_t(uintptr_t(n));
  pci_device d;
  d.rom = rom_bytes(0x200, 6);
  add_device(d);
  add_device(d);
  collect();
  EXPECT_EQ(n->next_node, uint64_t(uintptr_t(n)));
  EXPECT_TRUE(fw.live_allocations().empty()) << "the nodes not appended are freed";
}

TEST_P(pci_roms, the_list_holds_at_most_4096_nodes) {
  const uint32_t loader_nodes = boot_data_append_limit - 1;
  auto* chain = fw.low_of<boot_data_node>(loader_nodes);
  for (uint32_t i = 0; i + 1 < loader_nodes; ++i) chain[i].next_node = uint64_t(uintptr_t(&chain[i + 1]));
  page->boot_protocol_header.boot_data_list = uint64_t(uintptr_t(chain));
  pci_device d;
  d.rom = rom_bytes(0x200, 6);
  add_device(d);
  add_device(d);
  collect();
  auto nodes = list();
  ASSERT_EQ(nodes.size(), boot_data_append_limit);
  EXPECT_EQ(nodes.back()->node_kind, uint32_t(pci_option_rom));
  EXPECT_EQ(nodes.back()->next_node, 0u);
  EXPECT_EQ(fw.live_allocations().size(), 1u);
}

EFI_BOTH_WIDTHS(pci_roms);

// ---------------------------------------------------------------------------
// Apple firmware: device properties, the OS announcement

struct properties_protocol {
  uint64_t version = 0x10000;
  bytes blob = bytes{'p', 'r', 'o', 'p', 's', 1, 2, 3};
  // Answers of the calls with a buffer, in order; past the end: copy the blob.
  std::vector<std::pair<efi_status, uint32_t>> answers;
  unsigned with_buffer = 0;
  std::vector<uint32_t> sizes_offered;
};

struct set_os_protocol {
  uint64_t version = 2;
  efi_status vendor_status = EFI_SUCCESS, version_status = EFI_SUCCESS;
  std::vector<std::string> calls;
};

class apple : public boot_data_test {
 protected:
  std::u16string vendor = u"Apple";

  void SetUp() override {
    boot_data_test::SetUp();
    fw.set_vendor(&vendor);
  }
  void restart() override {
    boot_data_test::restart();
    fw.set_vendor(&vendor);
  }

  void install(properties_protocol& p) {
    sim_efi_record r;
    r.word(p.version).fn("Props.Get", "w").fn("Props.Set", "w").fn("Props.Remove", "w");
    r.fn("Props.GetAll", "wpp", [&p](sim_efi_call& c) -> efi_status {
      uint32_t* size = c.ptr<uint32_t>(2);
      if (!c[1]) {
        *size = uint32_t(p.blob.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      p.sizes_offered.push_back(*size);
      if (p.with_buffer < p.answers.size()) {
        auto [status, reported] = p.answers[p.with_buffer++];
        *size = reported;
        return status;
      }
      if (*size < p.blob.size()) {
        *size = uint32_t(p.blob.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(c.ptr(1), p.blob.data(), p.blob.size());
      *size = uint32_t(p.blob.size());
      return EFI_SUCCESS;
    });
    fw.install_protocol(efi_apple_properties_protocol_guid, fw.build(r));
  }

  void install(set_os_protocol& p) {
    sim_efi_record r;
    r.u64(p.version);
    r.fn("SetOs.Version", "p", [&p](sim_efi_call& c) {
      p.calls.push_back("version " + std::string(c.ptr<const char>(0)));
      return p.version_status;
    });
    r.fn("SetOs.Vendor", "p", [&p](sim_efi_call& c) {
      p.calls.push_back("vendor " + std::string(c.ptr<const char>(0)));
      return p.vendor_status;
    });
    fw.install_protocol(efi_apple_set_os_protocol_guid, fw.build(r));
  }

  void system_record_by_protocol(const std::string& product) {
    static smbios_fixture::protocol p;
    p = {};
    p.record = smbios_fixture::place(fw, smbios_fixture::system_record(product));
    smbios_fixture::install_protocol(fw, p);
  }
};

TEST_P(apple, the_properties_blob_follows_the_rom_nodes) {
  boot_data_node* first = loader_node();
  page->boot_protocol_header.boot_data_list = uint64_t(uintptr_t(first));
  pci_device d;
  d.rom = rom_bytes(0x100, 1);
  add_device(d);
  properties_protocol p;
  install(p);
  collect();
  auto nodes = list();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], first);
  EXPECT_EQ(nodes[1]->node_kind, uint32_t(pci_option_rom));
  const boot_data_node* props = nodes[2];
  EXPECT_EQ(props->node_kind, uint32_t(apple_properties));
  EXPECT_EQ(props->node_data_bytes, p.blob.size());
  EXPECT_EQ(props->next_node, 0u);
  EXPECT_EQ(bytes(boot_data_payload(props), boot_data_payload(props) + p.blob.size()), p.blob);
  EXPECT_EQ(allocation(props)->bytes, p.blob.size() + 16);
  EXPECT_EQ(allocation(props)->memory_type, efi_loader_data);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(apple, only_the_exact_vendor_name_counts) {
  struct row {
    const char* what;
    std::optional<std::u16string> name;
    bool apple;
  };
  const row rows[] = {
      {"Apple", u"Apple", true},
      {"Apple Inc.", u"Apple Inc.", false},
      {"Appl", u"Appl", false},
      {"EDK II", u"EDK II", false},
      {"NULL", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    boot_data_test::restart();  // the row names the vendor
    std::u16string name = r.name.value_or(u"");
    fw.set_vendor(r.name ? &name : nullptr);
    properties_protocol p;
    install(p);
    collect();
    EXPECT_EQ(list().size(), r.apple ? 1u : 0u);
  }
}

TEST_P(apple, a_growing_blob_gets_a_second_buffer) {
  properties_protocol p;
  p.answers = {{EFI_BUFFER_TOO_SMALL, 40}};
  p.blob = bytes(40, 0x77);
  install(p);
  // The first call (no buffer) reported 40 already; make it report less.
  fw.fn("Props.GetAll").hook = [](sim_efi_call& c) -> std::optional<efi_status> {
    if (c[1]) return std::nullopt;
    *c.ptr<uint32_t>(2) = 24;
    return EFI_BUFFER_TOO_SMALL;
  };
  collect();
  EXPECT_EQ(p.sizes_offered, (std::vector<uint32_t>{24, 40}));
  auto nodes = list();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->node_data_bytes, 40u);
  EXPECT_EQ(allocation(nodes[0])->bytes, 56u);
  EXPECT_EQ(fw.live_allocations().size(), 1u) << "the first buffer was freed";
}

TEST_P(apple, only_a_whole_blob_that_fits_is_handed_on) {
  struct row {
    const char* what;
    std::vector<std::pair<efi_status, uint32_t>> answers;
  };
  const row rows[] = {
      {"get-all fails", {{EFI_DEVICE_ERROR, 8}}},
      {"success with more than the buffer", {{EFI_SUCCESS, 4096}}},
      {"asks for more without end", std::vector<std::pair<efi_status, uint32_t>>(100, {EFI_BUFFER_TOO_SMALL, 8})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    properties_protocol p;
    p.answers = r.answers;
    install(p);
    collect();
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_LE(p.with_buffer, apple_properties_max_rounds);
    EXPECT_EQ(fw.conout_text, "");
  }
}

TEST_P(apple, properties_failures) {
  struct row {
    const char* what;
    uint64_t version;
    size_t blob;
    bool fail_alloc;
    const char* printed;
  };
  const row rows[] = {
      {"version 0x20000", 0x20000, 8, false, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"size 0", 0x10000, 0, false, ""},
      {"allocation fails", 0x10000, 8, true, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    properties_protocol p;
    p.version = r.version;
    p.blob.resize(r.blob);
    install(p);
    if (r.fail_alloc) fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES);
    collect();
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.conout_text, r.printed);
  }
}

TEST_P(apple, listed_models_are_announced_with_64bit_firmware) {
  struct row {
    const char* what;
    std::string product;
    uint64_t version;
    efi_status vendor_status, version_status;
    std::vector<std::string> calls;  // with 64-bit firmware
    const char* printed;
  };
  const std::string v = "version Mac OS X 10.9", n = "vendor Apple Inc.";
  const row rows[] = {
      {"last model, version 2", "MacBookPro16,4", 2, EFI_SUCCESS, EFI_SUCCESS, {n, v}, ""},
      {"first model, version 1", "MacBookPro11,3", 1, EFI_SUCCESS, EFI_SUCCESS, {v}, ""},
      {"version 0", "MacBookPro15,1", 0, EFI_SUCCESS, EFI_SUCCESS, {}, ""},
      {"a longer name", "MacBookPro16,41", 2, EFI_SUCCESS, EFI_SUCCESS, {}, ""},
      {"a shorter name", "MacBookPro16,", 2, EFI_SUCCESS, EFI_SUCCESS, {}, ""},
      {"an unlisted model", "MacBookAir8,1", 2, EFI_SUCCESS, EFI_SUCCESS, {}, ""},
      {"vendor call fails", "MacBookPro13,3", 2, EFI_UNSUPPORTED, EFI_SUCCESS, {n, v},
       "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"},
      {"version call fails", "MacBookPro13,3", 2, EFI_SUCCESS, EFI_UNSUPPORTED, {n, v},
       "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    system_record_by_protocol(r.product);
    set_os_protocol aso;
    aso.version = r.version;
    aso.vendor_status = r.vendor_status;
    aso.version_status = r.version_status;
    install(aso);
    collect();
    if (mixed()) {
      // No SMBIOS lookup and no announcement in mixed mode.
      EXPECT_TRUE(aso.calls.empty());
      EXPECT_EQ(fw.fn("SMBIOS.GetNext").calls, 0u);
      EXPECT_EQ(fw.conout_text, "");
    } else {
      EXPECT_EQ(aso.calls, r.calls);
      EXPECT_EQ(fw.conout_text, r.printed);
    }
  }
}

TEST_P(apple, the_product_name_may_come_from_the_legacy_table) {
  smbios_fixture::install_legacy_table(
      fw, smbios_fixture::join({smbios_fixture::record(0, {1, 0}, {"BIOS"}), smbios_fixture::system_record("MacBookPro14,3")}));
  set_os_protocol aso;
  install(aso);
  collect();
  if (mixed())
    EXPECT_TRUE(aso.calls.empty());
  else
    EXPECT_EQ(aso.calls, (std::vector<std::string>{"vendor Apple Inc.", "version Mac OS X 10.9"}));
}

TEST_P(apple, no_record_or_no_name_announces_nothing) {
  struct row {
    const char* what;
    smbios_fixture::bytes record;  // empty: none at all
  };
  const row rows[] = {
      {"no record", {}},
      {"product string number past the set", smbios_fixture::record(1, {1, 3, 0, 0}, {"Apple Inc.", "MacBookPro11,3"})},
      {"no strings", smbios_fixture::record(1, {0, 0, 0, 0}, {})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    if (!r.record.empty()) {
      static smbios_fixture::protocol p;
      p = {};
      p.record = smbios_fixture::place(fw, r.record);
      smbios_fixture::install_protocol(fw, p);
    }
    set_os_protocol aso;
    install(aso);
    collect();
    EXPECT_TRUE(aso.calls.empty());
    EXPECT_EQ(fw.conout_text, "");
  }
}

EFI_BOTH_WIDTHS(apple);

// ---------------------------------------------------------------------------
// Memory acceptance

class memory_acceptance : public boot_data_test {};

TEST_P(memory_acceptance, the_protocol_is_called_once_with_itself) {
  for (efi_status answer : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(answer);
    restart();
    std::vector<uint64_t> calls;
    sim_efi_record r;
    r.fn("Accept.Run", "w", [&](sim_efi_call& c) {
      calls.push_back(c[0]);
      return answer;
    });
    uint64_t iface = fw.build(r);
    fw.install_protocol(efi_memory_acceptance_protocol_guid, iface);
    collect();
    EXPECT_EQ(calls, std::vector<uint64_t>{iface});
    EXPECT_EQ(fw.conout_text, answer == EFI_SUCCESS ? "" : "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
  }
}

TEST_P(memory_acceptance, nothing_on_plain_firmware) {
  collect();
  EXPECT_EQ(fw.conout_text, "");
  EXPECT_TRUE(fw.live_allocations().empty());
  EXPECT_EQ(page->boot_protocol_header.boot_data_list, 0u);
}

EFI_BOTH_WIDTHS(memory_acceptance);

}  // namespace
