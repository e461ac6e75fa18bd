/*
 * Checks how the stub turns the UTF-16 load options of a loaded image into a UTF-8 command line. A
 * test builds option bytes, places them against an inaccessible page, wraps them in a simulated
 * loaded-image record and runs the conversion inside the simulated firmware. It then compares the
 * text, the size of the pool buffer, the console output and the measured events. Options shaped
 * like an EFI_LOAD_OPTION must first be reduced to their optional data, while malformed ones are
 * read as plain text. The once-per-boot warning flags are globals shared by the tests, so the
 * fixture clears them before a test starts.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_load_options.h"
#include "image/efi_records.h"
#include "tests/sim/sim_efi_measure.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores the units low byte first and adds no terminator: U+20AC becomes ac 20. Surrogates pass
// through one by one, so a test can build broken pairs.
bytes utf16(const std::u16string& s) {
  bytes b;
  for (char16_t u : s) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  return b;
}

// Memory below 4 GiB that ends at an inaccessible page: options placed at its
// end fault on the first byte read past them.
class low_guarded {
 public:
  explicit low_guarded(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds a spare one. With 4096-byte pages a request for 0x4000
    // gives 0x5000 usable bytes, and the mapping is one page longer for the guard.
    usable_ = (bytes + page_ - 1) / page_ * page_ + page_;
    // MAP_32BIT keeps the address low enough for the 4-byte pointers that a mixed-mode image
    // record holds.
    void* p = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(p);
    mprotect(base_ + usable_, page_, PROT_NONE);
  }
  ~low_guarded() { munmap(base_, usable_ + page_); }
  // The end of `b` is fixed, so the start depends on its size alone: equal sizes give the same
  // address, and an odd size gives an odd address. A later call overwrites the bytes of an earlier
  // one. The caller must keep `b` within usable_ bytes; an empty `b` yields the address of the
  // guard page itself.
  uint8_t* place(const bytes& b) {
    uint8_t* at = base_ + usable_ - b.size();
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    return at;
  }
  uint64_t begin() const { return uint64_t(uintptr_t(base_)); }
  uint64_t size() const { return usable_; }

 private:
  uint8_t* base_;
  // usable_ leaves out the guard page, so the unmapping has to add page_ again.
  size_t page_, usable_;
};

// EFI_LOAD_OPTION: attributes, FilePathListLength (true length + delta),
// description, path nodes, optional data.
struct load_option_spec {
  uint32_t attributes = 1;
  std::u16string description = u"B";
  // When false, the two zero bytes are left out and a reader of the description runs on into
  // whatever follows.
  bool terminate_description = true;
  // An 8-byte node (type, subtype, 16-bit length, 4 bytes of data) and the 4-byte end node, so the
  // true path length is 12.
  std::vector<bytes> nodes = {{0x04, 0x04, 0x08, 0x00, 'a', 'b', 'c', 'd'},
                              {0x7f, 0xff, 0x04, 0x00}};
  // Changes the stored length field alone; the node bytes stay as they are, so a value other than
  // 0 makes the record contradict itself.
  int path_length_delta = 0;
  bytes optional = utf16(u"quiet");
};

// Packs the fields without padding. The defaults give 6 bytes of header, 4 of description, 12 of
// path and 10 of optional data, 32 in total, with the data at offset 22.
bytes load_option(const load_option_spec& s) {
  // Room for the attributes and the 16-bit path length. The length is patched in at offset 4 once
  // the nodes have been added up.
  bytes b(6);
  std::memcpy(b.data(), &s.attributes, 4);
  bytes desc = utf16(s.description);
  if (s.terminate_description) desc.insert(desc.end(), {0, 0});
  b.insert(b.end(), desc.begin(), desc.end());
  size_t path = 0;
  for (const auto& n : s.nodes) {
    b.insert(b.end(), n.begin(), n.end());
    path += n.size();
  }
  // The sum is done in int so that a negative delta works: 12 - 1 is stored as 11.
  uint16_t fpl = uint16_t(int(path) + s.path_length_delta);
  std::memcpy(b.data() + 4, &fpl, 2);
  b.insert(b.end(), s.optional.begin(), s.optional.end());
  return b;
}

const std::string descriptor_warning =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n";
const std::string workaround_warning =
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
// `n` is the measured length after the cut, which can exceed the length of the text when a counted
// surrogate was not written.
std::string too_long(uint32_t n) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(n) +
         " bytes\r\n";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after a match, so overlapping matches would count too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class efi_load_options : public efi_fw_test {
 protected:
  void SetUp() override {
    efi_fw_test::SetUp();
    // Both flags outlive a test when several run in one process. Left set, they would suppress the
    // warnings that a later test expects.
    efi_load_option_warned_descriptor = 0;
    efi_load_option_warned_workaround = 0;
    fw.add_known_region(guard.begin(), guard.size());
  }

  // A loaded image whose load options are `options` (size bytes) at `at`.
  uint64_t loaded_image(uint64_t at, uint32_t size) {
    // The order of the calls fixes the field indexes used below: LoadOptionsSize is field 6 and
    // LoadOptions field 7.
    sim_efi_record li;
    li.u32(0x1000)   // Revision
        .word(0)     // ParentHandle
        .word(fw.systab)
        .word(0)     // DeviceHandle
        .word(0)     // FilePath
        .word(0)     // Reserved
        .u32(size)   // LoadOptionsSize
        .word(at);   // LoadOptions
    uint64_t image = fw.build(li);
    // Six 4-byte fields come first in mixed mode, hence 24. Natively Revision is padded to 8 bytes
    // and five 8-byte words follow, hence 48; the size is padded as well, which puts the pointer
    // at 56.
    EXPECT_EQ(li.offset_of(6, fw.width), fw.mixed() ? 24u : 48u);
    EXPECT_EQ(li.offset_of(7, fw.width), fw.mixed() ? 28u : 56u);
    return image;
  }

  struct result {
    std::string line;
    uint64_t buffer_bytes = 0;  // the pool buffer's size
  };

  // Converts the options `b` placed against the guard page.
  result convert(const bytes& b) { return convert_at(uint64_t(uintptr_t(guard.place(b))), uint32_t(b.size())); }

  // Runs the conversion, checks that the returned pointer is a live loader-data pool allocation,
  // copies the text out and frees the buffer. Because the buffer is freed here, a test can demand
  // afterwards that no allocation is left.
  result convert_at(uint64_t at, uint32_t size) {
    uint64_t image = loaded_image(at, size);
    char* line = nullptr;
    run([&] { line = efi_load_options_to_cmdline(image); });
    result r;
    EXPECT_NE(line, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so a null line ends the
    // helper by hand with an empty result.
    if (line == nullptr) return r;
    auto it = fw.live.find(uint64_t(uintptr_t(line)));
    EXPECT_NE(it, fw.live.end()) << "the line lies in pool memory";
    if (it != fw.live.end()) {
      EXPECT_TRUE(it->second.pool);
      EXPECT_EQ(it->second.memory_type, efi_loader_data);
      r.buffer_bytes = it->second.bytes;
      // The scan stops at the end of the buffer. A missing NUL then shows up as a length equal to
      // the buffer size, which the next check rejects.
      r.line.assign(line, strnlen(line, r.buffer_bytes));
      EXPECT_LT(r.line.size(), r.buffer_bytes) << "NUL-terminated inside its buffer";
      fw.free_pool(it->first);
    }
    return r;
  }

  low_guarded guard{0x4000};
};

TEST_P(efi_load_options, utf16_text_to_the_command_line) {
  // Exactly as long as the limit allows: 2047 bytes plus the NUL fill a buffer of 2048.
  const std::u16string a2047(2047, u'a');
  struct row {
    std::u16string text;
    std::string line;
    uint64_t buffer_bytes;  // measured length + 1
    int32_t truncated_to;   // -1: no message
    bool odd_byte = false;  // one byte more behind the units
  };
  // The expected sizes count UTF-8 bytes. A counted high surrogate adds 3, so "ab" with one before
  // a 0 unit needs 2 + 3 + 1 = 6. At the limit, 2044 letters, a space and a 2-byte character make
  // 2047 and fit; with 2045 letters the sum is 2048 and the line is cut back to the space, leaving
  // 2045. White space inside quotes is no cut point, so a long text that is quoted as a whole
  // shrinks to nothing.
  const row rows[] = {
      {u"quiet splash", "quiet splash", 13, -1},
      {u"a b\nc", "a b", 4, -1},                 // the line ends at the first line feed
      {std::u16string(u"a\0b", 3), "a", 2, -1},
      {u"\"a b\" c", "\"a b\" c", 8, -1},
      {u"x", "x", 2, -1, true},                  // an odd last byte is ignored
      {u"\u00e9", "\xc3\xa9", 3, -1},
      {u"\u20ac", "\xe2\x82\xac", 4, -1},
      {u"\U0001F600", "\xf0\x9f\x98\x80", 5, -1},
      {u"\xdc00x", "\xef\xbf\xbdx", 5, -1},     // lone low surrogate
      {u"\xd800x", "\xef\xbf\xbdx", 5, -1},     // lone high surrogate before another unit
      {u"ab\xd800", "ab", 3, -1},               // a high surrogate as the last unit is dropped
      // Counted but not written: a high surrogate ending the measured text.
      {std::u16string(u"ab\xd800\0", 4), "ab", 6, -1},
      {u"ab\xd800\n", "ab", 6, -1},
      // The 2047-byte limit and the cut at the last unquoted white space.
      {a2047, std::string(2047, 'a'), 2048, -1},
      {a2047 + u"\n", std::string(2047, 'a'), 2048, -1},
      {a2047 + u"a", "", 1, 0},
      {std::u16string(2000, u'a') + u" " + std::u16string(47, u'b'), std::string(2000, 'a'), 2001, 2000},
      {std::u16string(1500, u'a') + u" \"" + std::u16string(700, u'b') + u" " +
           std::u16string(796, u'c') + u"\"",
       std::string(1500, 'a'), 1501, 1500},
      {u"\"" + std::u16string(1000, u'a') + u" " + std::u16string(1998, u'b') + u"\"", "", 1, 0},
      {std::u16string(2044, u'a') + u" \u00e9", std::string(2044, 'a') + " \xc3\xa9", 2048, -1},
      {std::u16string(2045, u'a') + u" \u00e9", std::string(2045, 'a'), 2046, 2045},
      {std::u16string(2043, u'a') + u" \U0001F600", std::string(2043, 'a'), 2044, 2043},
      {std::u16string(10, u'a') + u"\t" + std::u16string(2040, u'b'), std::string(10, 'a'), 11, 10},
      {std::u16string(10, u'a') + u"\r" + std::u16string(2040, u'b'), std::string(10, 'a'), 11, 10},
      {std::u16string(10, u'a') + u"\u00a0" + std::u16string(2040, u'b'), "", 1, 0},  // not a cut point
      {u"a b " + std::u16string(2044, u'c'), "a b", 4, 3},  // the last white space before the limit
      // A lone high surrogate before the cut point is counted, not written.
      {std::u16string(10, u'a') + u"\xd800 " + std::u16string(2040, u'b'), std::string(10, 'a'), 14, 13},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "text of " << r.text.size() << " units, line \""
                                      << r.line.substr(0, 40) << "\"");
    // The firmware object serves the whole table, so the output of the previous row has to go
    // before this one is compared.
    fw.conout_text.clear();
    bytes b = utf16(r.text);
    // One unit and this byte give a size of 3, which also puts the text at an odd address.
    if (r.odd_byte) b.push_back('y');
    result got = convert(b);
    EXPECT_EQ(got.line, r.line);
    EXPECT_EQ(got.buffer_bytes, r.buffer_bytes);
    EXPECT_EQ(fw.conout_text, r.truncated_to < 0 ? "" : too_long(uint32_t(r.truncated_to)));
  }
  // The helper has freed the returned lines, so an allocation found here would be a leftover of
  // the conversion.
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(efi_load_options, no_options_give_an_empty_line) {
  struct row {
    const char* what;
    bool null_pointer;
    uint32_t size;
  };
  const row rows[] = {
      {"size 0", false, 0},
      {"NULL, size 0", true, 0},
      {"NULL with a size", true, 64},  // nothing behind the pointer is read or measured
  };
  // The protocol is installed so that an empty event list shows a skipped measurement rather than
  // a missing protocol.
  sim_measurement_protocol tcg2;
  sim_install_tcg2(fw, tcg2);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // For the non-null row real text lies at the address, and the size of 0 alone says that there
    // are no options.
    uint64_t at = r.null_pointer ? 0 : uint64_t(uintptr_t(guard.place(utf16(u"quiet"))));
    result got = convert_at(at, r.size);
    EXPECT_EQ(got.line, "");
    // An empty line still gets a buffer, one byte for the NUL.
    EXPECT_EQ(got.buffer_bytes, 1u);
  }
  EXPECT_TRUE(tcg2.events.empty());
  // The measurement is skipped before its protocol is even looked up.
  for (const auto& name : fw.trace_names()) EXPECT_NE(name, "LocateProtocol");
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(efi_load_options, load_option_records_are_unwrapped) {
  struct row {
    const char* what;
    load_option_spec spec;
    bool unwrapped;
  };
  load_option_spec odd_data;
  odd_data.optional = utf16(u"quiet");
  odd_data.optional.push_back('!');  // 11 bytes: the data starts at an odd address
  load_option_spec with_instance_end;
  // Goes in before the final end node and raises the path length to 16. A walk that stopped at
  // this node would find 4 bytes of path left over.
  with_instance_end.nodes.insert(with_instance_end.nodes.begin() + 1, {0x7f, 0x01, 0x04, 0x00});
  load_option_spec end_type_ff;
  end_type_ff.nodes.back() = {0xff, 0xff, 0x04, 0x00};

  // A refusal needs just one broken rule: an attribute bit that is not accepted, a path length
  // that disagrees with the nodes, a description without its end, or a node that does not fit. A
  // delta of 1, for instance, stores 13 for 12 bytes of nodes.
  const row rows[] = {
      {"well-formed, active", {}, true},
      {"active, hidden, category bits", {.attributes = 0x1f09}, true},
      {"no attributes", {.attributes = 0}, true},
      {"odd-sized data at an odd address", odd_data, true},
      {"an End Instance node is an ordinary node", with_instance_end, true},
      {"end node type 0xff", end_type_ff, true},
      {"empty description", {.description = u""}, true},
      {"force reconnect", {.attributes = 2}, false},
      {"attribute bit 13", {.attributes = 0x2001}, false},
      {"attribute bit 31", {.attributes = 0x80000001}, false},
      {"path length one more", {.path_length_delta = 1}, false},
      {"path length one less", {.path_length_delta = -1}, false},
      {"description without terminator", {.description = u"BB", .terminate_description = false,
                                          .nodes = {}, .optional = {}}, false},
      {"description cut in its last unit", {.description = u"BB", .terminate_description = false,
                                              .nodes = {}, .optional = {'B'}}, false},
      // Read with its length of 3, the bytes would go on as a node and an end node.
      {"node length 3",
       {.nodes = {{0x04, 0x04, 0x03, 0x00, 0x01, 0x04, 0x00}, {0x7f, 0xff, 0x04, 0x00}}}, false},
      {"node longer than the record", {.nodes = {{0x04, 0x04, 0x40, 0x00}}, .optional = {}}, false},
      {"no end node", {.nodes = {{0x04, 0x04, 0x04, 0x00}}, .optional = {}}, false},
      {"end node cut short", {.nodes = {{0x04, 0x04, 0x04, 0x00}, {0x7f, 0xff}}, .optional = {}},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bytes record = load_option(r.spec);
    uint8_t* at = guard.place(record);

    uint64_t options = uint64_t(uintptr_t(at));
    uint32_t size = uint32_t(record.size());
    // The address and the size are updated in place, which is why the test passes copies of them.
    run([&] { efi_unwrap_load_option(&options, &size); });
    // The optional data come last, so their offset is the total size less their own: 32 - 10 = 22
    // for the default record.
    size_t data_at = record.size() - r.spec.optional.size();
    if (r.unwrapped) {
      EXPECT_EQ(size, r.spec.optional.size());
      EXPECT_EQ(options, r.spec.optional.empty() ? 0 : uint64_t(uintptr_t(at + data_at)));
    } else {
      EXPECT_EQ(size, record.size());
      EXPECT_EQ(options, uint64_t(uintptr_t(at)));
    }

    // A refused record is read as UTF-16 text, up to its first 0 unit.
    std::string want = "quiet";
    if (!r.unwrapped) {
      std::u16string units;
      // Stops at the first 0 unit or line feed and skips an odd last byte, as the conversion does.
      // Attributes 0x80000001 give the units 1 and 0x8000, then the path length 12 and 'B', until
      // the description's terminator ends the text.
      for (size_t i = 0; i + 1 < record.size(); i += 2) {
        char16_t u = char16_t(record[i] | record[i + 1] << 8);
        if (u == 0 || u == u'\n') break;
        units.push_back(u);
      }
      want = sim_utf16_to_utf8(units);
    }
    EXPECT_EQ(convert(record).line, want);
  }
}

TEST_P(efi_load_options, record_edge_sizes) {
  // Five bytes are never a record; a record without optional data gives an
  // empty line.
  bytes five = load_option({});
  // Leaves the attributes and the low byte of the path length, one byte short of the fixed header.
  five.resize(5);
  uint64_t options = uint64_t(uintptr_t(guard.place(five)));
  uint64_t before = options;
  uint32_t size = 5;
  run([&] { efi_unwrap_load_option(&options, &size); });
  EXPECT_EQ(options, before);
  EXPECT_EQ(size, 5u);
  // As text the five bytes are the unit 1, then a 0 unit that ends the line, then an odd byte.
  EXPECT_EQ(convert(five).line, "\x01");

  result empty = convert(load_option({.optional = {}}));
  EXPECT_EQ(empty.line, "");
  EXPECT_EQ(empty.buffer_bytes, 1u);
}

TEST_P(efi_load_options, warnings_once_per_boot_and_raw_options_measured) {
  sim_measurement_protocol tcg2;
  sim_install_tcg2(fw, tcg2);
  bytes record = load_option({});
  uint8_t* at = guard.place(record);

  result got = convert_at(uint64_t(uintptr_t(at)), uint32_t(record.size()));
  EXPECT_EQ(got.line, "quiet");
  // The exact comparison also fixes the order of the two warnings.
  EXPECT_EQ(fw.conout_text, descriptor_warning + workaround_warning);

  // The raw record is measured, before it is taken apart.
  ASSERT_EQ(tcg2.events.size(), 1u);
  EXPECT_EQ(tcg2.events[0].address, uint64_t(uintptr_t(at)));
  // The size is that of the whole 32-byte record, not of the 10 bytes of optional data.
  EXPECT_EQ(tcg2.events[0].size, record.size());
  std::vector<std::string> names = fw.trace_names();
  auto hashed = std::find(names.begin(), names.end(), "TCG2.HashLogExtendEvent");
  auto printed = std::find(names.begin(), names.end(), "ConOut.OutputString");
  EXPECT_LT(hashed, printed);

  // The initrd loader unwraps the same options again: no second warning.
  uint64_t options = uint64_t(uintptr_t(at));
  uint32_t size = uint32_t(record.size());
  // The flags are not cleared between the two calls, so this one has to unwrap the record
  // silently.
  run([&] { efi_unwrap_load_option(&options, &size); });
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(count_of(fw.conout_text, descriptor_warning), 1u);
  EXPECT_EQ(count_of(fw.conout_text, workaround_warning), 1u);

  // Plain text is measured as it is.
  bytes text = utf16(u"root=/dev/vda");
  // The conversion places the same bytes again. Equal size means equal address, so text_at still
  // holds for the check of the event.
  uint8_t* text_at = guard.place(text);
  EXPECT_EQ(convert(text).line, "root=/dev/vda");
  ASSERT_EQ(tcg2.events.size(), 2u);
  EXPECT_EQ(tcg2.events[1].address, uint64_t(uintptr_t(text_at)));
  EXPECT_EQ(tcg2.events[1].size, text.size());
}

TEST_P(efi_load_options, failed_allocation_gives_null) {
  // A failing measurement does not stop the conversion; a failing allocation
  // of the line does.
  sim_measurement_protocol tcg2;
  tcg2.hash_status = EFI_DEVICE_ERROR;
  sim_install_tcg2(fw, tcg2);
  bytes text = utf16(u"quiet");
  uint64_t image = loaded_image(uint64_t(uintptr_t(guard.place(text))), uint32_t(text.size()));

  char* line = nullptr;
  run([&] { line = efi_load_options_to_cmdline(image); });
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "quiet");
  EXPECT_EQ(fw.conout_text,
            "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
  fw.free_pool(uint64_t(uintptr_t(line)));

  // The conversion allocates twice, first the event record for the measurement and then the line.
  // Call number calls + 2 is therefore the line's allocation.
  fw.bs(efi_bs_allocate_pool).fail_call(fw.bs(efi_bs_allocate_pool).calls + 2, EFI_OUT_OF_RESOURCES);
  // Starts from a value that is not null, so a null afterwards must have come from the call.
  line = reinterpret_cast<char*>(1);
  run([&] { line = efi_load_options_to_cmdline(image); });
  EXPECT_EQ(line, nullptr);
  EXPECT_TRUE(fw.live_allocations().empty());
}

EFI_BOTH_WIDTHS(efi_load_options);

}  // namespace
