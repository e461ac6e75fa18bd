#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "efistub/efi_protocols.h"
#include "efistub/efi_tpm_log.h"
#include "image/efi_records.h"
#include "tests/sim/sim_efi_measure.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000b;

void put32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void set32(bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Builds event logs the way firmware lays them out.
struct log_builder {
  bytes log;
  std::vector<size_t> offsets;  // of each event
  std::vector<std::pair<uint16_t, uint16_t>> banks;

  // A format-1 event with `data` bytes of data.
  log_builder& event1(uint32_t pcr, uint32_t type, const bytes& data, uint8_t digest_byte = 0x11) {
    offsets.push_back(log.size());
    put32(log, pcr);
    put32(log, type);
    log.insert(log.end(), 20, digest_byte);
    put32(log, uint32_t(data.size()));
    log.insert(log.end(), data.begin(), data.end());
    return *this;
  }
  // The log header event that opens a crypto-agile log.
  log_builder& header_event(std::vector<std::pair<uint16_t, uint16_t>> algorithms) {
    banks = algorithms;
    bytes d;
    const char sig[16] = "Spec ID Event03";
    d.insert(d.end(), sig, sig + 16);
    put32(d, 0);                  // platformClass
    d.insert(d.end(), {0, 2, 0, 2});  // versions, errata, uintnSize
    put32(d, uint32_t(algorithms.size()));
    for (auto [alg, size] : algorithms) {
      put16(d, alg);
      put16(d, size);
    }
    d.push_back(0);  // vendorInfoSize
    return event1(0, 3, d, 0);
  }
  // A crypto-agile event with one digest per listed algorithm.
  log_builder& event2(uint32_t pcr, uint32_t type, size_t data_bytes, std::vector<uint16_t> algs = {}) {
    if (algs.empty())
      for (auto [a, s] : banks) algs.push_back(a);
    offsets.push_back(log.size());
    put32(log, pcr);
    put32(log, type);
    put32(log, uint32_t(algs.size()));
    for (uint16_t a : algs) {
      put16(log, a);
      uint16_t size = 0;
      for (auto [b, s] : banks)
        if (b == a) size = s;
      if (size == 0) size = 48;  // an algorithm the header does not list
      log.insert(log.end(), size, uint8_t(a));
    }
    put32(log, uint32_t(data_bytes));
    log.insert(log.end(), data_bytes, 0x5e);
    return *this;
  }
  size_t last() const { return offsets.back(); }
};

// A final-events table: Version, NumberOfEvents, then the events.
bytes final_events(uint64_t number, const bytes& events) {
  bytes t;
  put32(t, 1);
  put32(t, 0);
  put32(t, uint32_t(number));
  put32(t, uint32_t(number >> 32));
  t.insert(t.end(), events.begin(), events.end());
  return t;
}

log_builder agile_log() {
  log_builder b;
  b.header_event({{sha1, 20}, {sha256, 32}}).event2(0, 8, 20).event2(7, 0x80000001, 33);
  return b;
}

TEST(tpm_event_sizes, crypto_agile_events_by_their_header) {
  log_builder b = agile_log();
  b.event2(9, 6, 10);
  // 12 + (2 + 20) + (2 + 32) + 4 + 10
  EXPECT_EQ(efi_tcg2_event_size(b.log.data() + b.last(), b.log.data()), 82u);
  EXPECT_EQ(efi_tcg2_event_size(b.log.data() + b.offsets[1], b.log.data()), 92u);

  // The digests may come in another order than the header lists them.
  log_builder r = agile_log();
  r.event2(9, 6, 10, {sha256, sha1});
  EXPECT_EQ(efi_tcg2_event_size(r.log.data() + r.last(), r.log.data()), 82u);
}

// Each row breaks one thing; the header is exactly as long as its data says,
// so a read past it is caught by the address sanitizer.
TEST(tpm_event_sizes, unusable_header_or_event_gives_zero) {
  struct row {
    const char* what;
    void (*spoil)(bytes& header, bytes& event);
  } rows[] = {
      {"pcr not 0", [](bytes& h, bytes&) { set32(h, 0, 1); }},
      {"type not EV_NO_ACTION", [](bytes& h, bytes&) { set32(h, 4, 4); }},
      {"digest not zero", [](bytes& h, bytes&) { h[8 + 19] = 1; }},
      {"signature", [](bytes& h, bytes&) { h[32 + 14] = '4'; }},
      {"signature without its NUL", [](bytes& h, bytes&) { h[32 + 15] = ' '; }},
      {"no algorithms", [](bytes& h, bytes&) { set32(h, 56, 0); }},
      {"more algorithms than the data holds", [](bytes& h, bytes&) { set32(h, 56, 0x40000000); }},
      // The event agrees, so only the header's size stops the pair lookup.
      {"one algorithm too many",
       [](bytes& h, bytes& e) {
         set32(h, 56, 3);
         set32(e, 8, 3);
       }},
      {"data too short for the count",
       [](bytes& h, bytes&) {
         set32(h, 28, 0);
         h.resize(32);
       }},
      {"digest count differs", [](bytes&, bytes& e) { set32(e, 8, 1); }},
      {"unlisted algorithm", [](bytes&, bytes& e) { e[12] = 0x0c; }},
      {"type and size both 0",
       [](bytes&, bytes& e) {
         set32(e, 4, 0);
         set32(e, 12 + 22 + 34, 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log_builder b;
    b.header_event({{sha1, 20}, {sha256, 32}});
    bytes header = b.log;
    // The log header event's data ends with vendorInfoSize; drop it so the header's
    // last pair ends the allocation.
    header.pop_back();
    set32(header, 28, uint32_t(header.size() - 32));
    b.event2(9, 6, 0);
    bytes event(b.log.begin() + b.last(), b.log.end());
    // Unspoilt, both are fine.
    ASSERT_EQ(efi_tcg2_event_size(event.data(), header.data()), 72u);
    r.spoil(header, event);
    auto h = std::make_unique<uint8_t[]>(header.size());
    std::memcpy(h.get(), header.data(), header.size());
    EXPECT_EQ(efi_tcg2_event_size(event.data(), h.get()), 0u);
  }
}

TEST(tpm_event_sizes, log_extent) {
  log_builder one;
  one.event1(0, 8, {1, 2}).event1(4, 5, bytes(7)).event1(9, 13, bytes(40));
  const auto base = uint64_t(uintptr_t(one.log.data()));
  EXPECT_EQ(efi_event_log_bytes(base, base + one.last(), 1), one.last() + 72);
  EXPECT_EQ(efi_event_log_bytes(base, base + one.last(), 1), one.log.size());
  EXPECT_EQ(efi_event_log_bytes(base, 0, 1), 0u);
  EXPECT_EQ(efi_event_log_bytes(base + 8, base, 1), ~uint64_t(0));

  log_builder agile = agile_log();
  auto a = uint64_t(uintptr_t(agile.log.data()));
  EXPECT_EQ(efi_event_log_bytes(a, a + agile.last(), 2), agile.log.size());
  // A log holding only its log header event is copied whole.
  EXPECT_EQ(efi_event_log_bytes(a, a, 2), agile.offsets[1]);
  // A last entry that cannot be sized drops out.
  agile.event2(9, 6, 4, {sha1, 0x0012});
  a = uint64_t(uintptr_t(agile.log.data()));
  EXPECT_EQ(efi_event_log_bytes(a, a + agile.last(), 2), agile.last());
}

TEST(tpm_event_sizes, final_events_sum) {
  log_builder b = agile_log();
  b.event2(9, 6, 10).event2(9, 6, 18);  // 82 and 90 bytes
  bytes events(b.log.begin() + b.offsets[3], b.log.end());
  struct row {
    uint64_t number;
    uint32_t sum;
  } rows[] = {
      {2, 172}, {1, 82}, {0, 0}, {0x80000000, 0}, {0xffffffff, 0},
      // Only the low 32 bits of the count are taken.
      {0x100000001, 82},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.number);
    bytes t = final_events(r.number, events);
    EXPECT_EQ(efi_final_events_bytes(t.data(), b.log.data()), r.sum);
  }
  // A count larger than the events there: the first unsizable one ends it.
  bytes t = final_events(5, events);
  t.insert(t.end(), 64, 0);
  EXPECT_EQ(efi_final_events_bytes(t.data(), b.log.data()), 172u);
}

class tpm_log : public efi_fw_test {
 protected:
  sim_measurement_protocol tcg2, cc;
  efi_guid_halves copy_guid = efi_guid_halves_of(tpm_log_table_guid);

  // The log in firmware memory, exactly as long as it is.
  uint64_t place(const bytes& b, const char* tag) {
    uint64_t a = 0;
    EXPECT_EQ(fw.allocate_pool(efi_boot_services_data, b.size(), a), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(uintptr_t(a)), b.data(), b.size());
    fw.tag(a, tag);
    return a;
  }
  // GetEventLog answering by format: {status, location, last entry}.
  struct answer {
    efi_status status;
    uint64_t location, last;
  };
  void serve(const char* fn, answer format1, answer format2) {
    fw.fill(fw.fn(fn), [format1, format2](sim_efi_call& c) {
      const answer& a = c[1] == 1 ? format1 : format2;
      if (c[1] != 1 && c[1] != 2) return EFI_INVALID_PARAMETER;
      if (a.status == EFI_SUCCESS) {
        c.put_u64(2, a.location);
        c.put_u64(3, a.last);
        *c.ptr<uint8_t>(4) = 1;  // truncated: not looked at
      }
      return a.status;
    });
  }
  void install() {
    run([] { efi_install_tpm_event_log(); });
  }
  const tpm_log_copy_table* copy() const {
    for (const auto& [g, t] : fw.config_tables)
      if (efi_guid_equal(g, copy_guid)) return reinterpret_cast<const tpm_log_copy_table*>(uintptr_t(t));
    return nullptr;
  }
  bytes copied_log() const {
    const auto* t = copy();
    return t ? bytes(t->log, t->log + t->log_bytes) : bytes{};
  }
  void expect_table_memory(uint64_t log_bytes) const {
    const auto* t = copy();
    ASSERT_NE(t, nullptr);
    const auto& a = fw.live.at(uint64_t(uintptr_t(t)));
    EXPECT_EQ(a.memory_type, efi_acpi_reclaim_memory);
    EXPECT_EQ(a.bytes, log_bytes + 12);
    const auto* p = reinterpret_cast<const uint8_t*>(t);
    EXPECT_EQ(bytes(p + 9 + log_bytes, p + 12 + log_bytes), bytes(3, 0));
  }
};

TEST_P(tpm_log, format1_log_when_the_agile_one_is_refused) {
  log_builder b;
  b.event1(0, 8, {1, 2, 3}).event1(4, 5, bytes(7)).event1(9, 13, bytes(40));
  uint64_t at = place(b.log, "log");
  sim_install_tcg2(fw, tcg2);
  serve("TCG2.GetEventLog", {EFI_SUCCESS, at, at + b.last()}, {EFI_INVALID_PARAMETER, 0, 0});
  // A final-events table is there but does not belong to a format-1 log.
  fw.add_config_table(efi_tcg2_final_events_table_guid,
                      uint64_t(uintptr_t(fw.low(16))));
  install();
  const auto* t = copy();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->log_bytes, b.last() + 72);
  EXPECT_EQ(t->log_format, 1);
  EXPECT_EQ(t->preboot_final_events_bytes, 0u);
  EXPECT_EQ(copied_log(), b.log);
  expect_table_memory(b.log.size());
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(tpm_log, agile_log_with_its_final_events) {
  log_builder b = agile_log();
  b.event2(9, 6, 10).event2(9, 6, 18);
  uint64_t at = place(b.log, "log");
  bytes events(b.log.begin() + b.offsets[3], b.log.end());
  uint64_t fin = place(final_events(2, events), "final");
  fw.add_config_table(efi_tcg2_final_events_table_guid, fin);
  sim_install_tcg2(fw, tcg2);
  serve("TCG2.GetEventLog", {EFI_SUCCESS, at, at + b.last()}, {EFI_SUCCESS, at, at + b.last()});
  install();
  const auto* t = copy();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->log_format, 2);
  EXPECT_EQ(t->log_bytes, b.log.size());
  EXPECT_EQ(t->preboot_final_events_bytes, 172u);
  EXPECT_EQ(copied_log(), b.log);
  expect_table_memory(b.log.size());
  // Only the format-2 log was asked for.
  EXPECT_EQ(fw.fn("TCG2.GetEventLog").calls, 1u);
}

TEST_P(tpm_log, agile_log_edges) {
  struct row {
    const char* what;
    bool unlisted_last;  // a last entry naming an algorithm the header lacks
    bool header_only;    // the last entry is the log header event
    bool spoil_header;   // a header failing its checks
    size_t want_bytes_from_end;  // bytes of the log left out of the copy
    uint32_t want_final;
  } rows[] = {
      {"whole log", false, false, false, 0, 82},
      {"unsizable last entry", true, false, false, 0, 82},
      {"header only", false, true, false, 0, 82},
      {"spoilt header", false, false, true, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    tcg2 = {};
    log_builder b = agile_log();
    b.event2(9, 6, 10);
    bytes events(b.log.begin() + b.last(), b.log.end());
    if (r.unlisted_last) b.event2(9, 6, 4, {sha1, 0x0012});
    if (r.spoil_header) b.log[32] = 'X';
    uint64_t at = place(b.log, "log");
    fw.add_config_table(efi_tcg2_final_events_table_guid, place(final_events(1, events), "final"));
    sim_install_tcg2(fw, tcg2);
    uint64_t last = r.header_only ? at : at + b.last();
    serve("TCG2.GetEventLog", {EFI_UNSUPPORTED, 0, 0}, {EFI_SUCCESS, at, last});
    install();
    const auto* t = copy();
    ASSERT_NE(t, nullptr);
    size_t want = r.header_only ? b.offsets[1] : (r.unlisted_last || r.spoil_header) ? b.last() : b.log.size();
    EXPECT_EQ(t->log_bytes, want);
    EXPECT_EQ(copied_log(), bytes(b.log.begin(), b.log.begin() + want));
    EXPECT_EQ(t->preboot_final_events_bytes, r.want_final);
  }
}

TEST_P(tpm_log, cc_log_with_the_cc_final_events) {
  log_builder b = agile_log();
  b.event2(1, 6, 10);
  uint64_t at = place(b.log, "log");
  bytes events(b.log.begin() + b.last(), b.log.end());
  // A TCG2 final-events table too: not the one that belongs to this log.
  fw.add_config_table(efi_tcg2_final_events_table_guid, place(final_events(0, {}), "tcg2 final"));
  fw.add_config_table(efi_cc_final_events_table_guid, place(final_events(1, events), "cc final"));
  sim_install_cc_measurement(fw, cc);
  serve("CC.GetEventLog", {EFI_UNSUPPORTED, 0, 0}, {EFI_SUCCESS, at, at + b.last()});
  install();
  const auto* t = copy();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->log_format, 2);
  EXPECT_EQ(copied_log(), b.log);
  EXPECT_EQ(t->preboot_final_events_bytes, 82u);
}

TEST_P(tpm_log, no_table_without_a_usable_log) {
  log_builder b;
  b.event1(0, 8, {1});
  struct row {
    const char* what;
    bool with_tcg2, with_cc;
    answer format1, format2;
  };
  for (int i = 0; i < 6; ++i) {
    fw.reset(GetParam());
    sim_efi_attach();
    tcg2 = {};
    cc = {};
    uint64_t at = place(b.log, "log");
    const row rows[] = {
        {"no protocol", false, false, {}, {}},
        {"both formats refused", true, false, {EFI_UNSUPPORTED, 0, 0}, {EFI_UNSUPPORTED, 0, 0}},
        {"format 1 at address 0", true, false, {EFI_SUCCESS, 0, 0}, {EFI_SUCCESS, 0, 0}},
        {"cc refused", false, true, {}, {EFI_DEVICE_ERROR, 0, 0}},
        {"cc at address 0", false, true, {}, {EFI_SUCCESS, 0, 0}},
        {"last entry before the log", true, false, {EFI_SUCCESS, at + 64, at}, {EFI_UNSUPPORTED, 0, 0}},
    };
    const row& r = rows[i];
    SCOPED_TRACE(r.what);
    if (r.with_tcg2) {
      sim_install_tcg2(fw, tcg2);
      serve("TCG2.GetEventLog", r.format1, r.format2);
    }
    if (r.with_cc) {
      sim_install_cc_measurement(fw, cc);
      serve("CC.GetEventLog", r.format1, r.format2);
    }
    install();
    EXPECT_EQ(copy(), nullptr);
    EXPECT_EQ(fw.live_tags(), std::vector<std::string>{"log"});
    EXPECT_EQ(fw.conout_text, "");
  }
}

TEST_P(tpm_log, allocation_and_install_failures) {
  log_builder b;
  b.event1(0, 8, {1});
  uint64_t at = place(b.log, "log");
  sim_install_tcg2(fw, tcg2);
  serve("TCG2.GetEventLog", {EFI_SUCCESS, at, at}, {EFI_UNSUPPORTED, 0, 0});
  fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES);
  install();
  EXPECT_EQ(copy(), nullptr);
  EXPECT_EQ(fw.conout_text, "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

  fw.conout_text.clear();
  fw.bs(efi_bs_install_configuration_table).fail_call(1, EFI_OUT_OF_RESOURCES);
  install();
  EXPECT_EQ(copy(), nullptr);
  EXPECT_EQ(fw.live_tags(), std::vector<std::string>{"log"});
  EXPECT_EQ(fw.freed_pool.size(), 1u);
  EXPECT_EQ(fw.conout_text, "");

  // A last entry of address 0 gives an empty copy.
  serve("TCG2.GetEventLog", {EFI_SUCCESS, at, 0}, {EFI_UNSUPPORTED, 0, 0});
  install();
  ASSERT_NE(copy(), nullptr);
  EXPECT_EQ(copy()->log_bytes, 0u);
  expect_table_memory(0);
}

}  // namespace

EFI_BOTH_WIDTHS(tpm_log);
