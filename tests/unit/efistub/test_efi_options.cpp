/*
 * Feeds kernel command lines to efi_options_from_cmdline and compares the option globals it leaves
 * behind with expected values. The globals are process-wide, so each case first puts them back to
 * a known baseline with set_state, runs the parser under the simulated firmware, and then has
 * expect_state take a snapshot and compare it. The firmware's call trace is checked as well, which
 * pins down how the parser copies its input and that it frees the copy. The second test covers the
 * two paths on which nothing is parsed, a null line and a failed allocation.
 */
#include <gtest/gtest.h>

#include <string>

#include "efistub/efi_options.h"
#include "efistub/efi_printer.h"
#include "image/efi_records.h"
#include "efistub/efi_video_option.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// The defaults here are the baseline that set_state({}) writes. A table row names just the fields
// its line should change, so each field left out asserts that the option kept its default.
struct option_state {
  uint8_t nokaslr = 0, noinitrd = 0, no5lvl = 0;
  // Three states: 1 after "on", -1 after "off", 0 when no list named either.
  int32_t mem_encrypt = 0;
  uint8_t nochunk = 0, nosoftreserve = 0, disable_early_pci_dma = 0;
  // Not zero, so a row that leaves it out expects 5; "quiet" lowers it to 1 and "efi=debug" raises
  // it to 10.
  int32_t threshold = 5;
  efi_video_option_record video = {};
};

option_state current_state() {
  // Positional, so the order must follow the declaration of option_state; swapping two fields of
  // the same type would still compile and compare the wrong options.
  return {efi_opt_nokaslr,       efi_opt_noinitrd,      efi_opt_no5lvl,
          efi_opt_mem_encrypt,   efi_opt_nochunk,       efi_opt_nosoftreserve,
          efi_opt_disable_early_pci_dma, efi_print_threshold, efi_video_option};
}

void set_state(const option_state& s) {
  efi_opt_nokaslr = s.nokaslr;
  efi_opt_noinitrd = s.noinitrd;
  efi_opt_no5lvl = s.no5lvl;
  efi_opt_mem_encrypt = s.mem_encrypt;
  efi_opt_nochunk = s.nochunk;
  efi_opt_nosoftreserve = s.nosoftreserve;
  efi_opt_disable_early_pci_dma = s.disable_early_pci_dma;
  efi_print_threshold = s.threshold;
  efi_video_option = s.video;
}

void expect_state(const option_state& want, const std::string& line) {
  option_state got = current_state();
  // Added to each failure below, since the field comparisons alone don't say which command line
  // was being parsed.
  SCOPED_TRACE("line \"" + line + "\"");
  EXPECT_EQ(got.nokaslr, want.nokaslr);
  EXPECT_EQ(got.noinitrd, want.noinitrd);
  EXPECT_EQ(got.no5lvl, want.no5lvl);
  EXPECT_EQ(got.mem_encrypt, want.mem_encrypt);
  EXPECT_EQ(got.nochunk, want.nochunk);
  EXPECT_EQ(got.nosoftreserve, want.nosoftreserve);
  EXPECT_EQ(got.disable_early_pci_dma, want.disable_early_pci_dma);
  EXPECT_EQ(got.threshold, want.threshold);
  EXPECT_EQ(got.video.video_choice, want.video.video_choice);
  EXPECT_EQ(got.video.video_mode_or_width, want.video.video_mode_or_width);
  EXPECT_EQ(got.video.video_height, want.video.video_height);
  EXPECT_EQ(got.video.video_format, want.video.video_format);
  EXPECT_EQ(got.video.video_depth, want.video.video_depth);
}

// `n` bytes of one filler word and a space: the next word starts at byte n.
std::string pad_to(size_t n) { return std::string(n - 1, 'a') + " "; }

class efi_options : public efi_fw_test {
 protected:
  // The globals outlive the fixture, so they are reset here to keep the last parsed line from
  // leaking into later tests.
  void TearDown() override {
    set_state({});
    efi_fw_test::TearDown();
  }
};

TEST_P(efi_options, command_line_into_every_option) {
  struct row {
    std::string line;
    option_state want;
  };
  // For the cut row, pad_to(2030) puts "efi=" at bytes 2030-2033, "debug," at 2034-2039 and
  // "nochunk" at 2040-2046; "xyz" falls outside the window, so the item reads as a whole
  // "nochunk". The literal after \xa0 is split before "debug" because the hex escape would
  // otherwise swallow the "de".
  const row rows[] = {
      {"", {}},
      {"nokaslr", {.nokaslr = 1}},
      {"nokaslr=0", {.nokaslr = 1}},  // a value is ignored
      {"quiet=no", {.threshold = 1}},
      {"noinitrd no5lvl", {.noinitrd = 1, .no5lvl = 1}},
      {"NOKASLR Quiet no5lvlx initrd=a.img", {}},  // exact, case-sensitive words
      {"   nokaslr\tquiet\nnoinitrd\x0b" "no5lvl  ",
       {.nokaslr = 1, .noinitrd = 1, .no5lvl = 1, .threshold = 1}},
      {"nokaslr\xa0quiet", {.nokaslr = 1, .threshold = 1}},  // 0xa0 separates words
      {"\"quiet\" \"nokaslr", {.nokaslr = 1, .threshold = 1}},
      // mem_encrypt: "on" wins inside one list; the last list naming either decides.
      {"mem_encrypt=on", {.mem_encrypt = 1}},
      {"mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=off,on", {.mem_encrypt = 1}},
      {"mem_encrypt=on,off", {.mem_encrypt = 1}},
      {"mem_encrypt=on mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=on mem_encrypt=maybe", {.mem_encrypt = 1}},
      {"mem_encrypt=maybe", {}},
      {"mem_encrypt", {}},
      {"mem_encrypt=onx", {}},
      // efi: nochunk and nosoftreserve follow the last "efi" with a value.
      {"efi=nochunk", {.nochunk = 1}},
      {"efi=nosoftreserve", {.nosoftreserve = 1}},
      {"efi=nochunk efi=debug", {.nochunk = 0, .threshold = 10}},
      {"efi=nochunk,nosoftreserve efi=nochunk", {.nochunk = 1}},
      {"efi=nochunk efi", {.nochunk = 1}},  // no value: ignored
      {"efi=nochunk efi=", {}},             // an empty value is a value
      {"efi=nochunkx", {}},                 // whole items only
      {"efi=debug,nochunk", {.nochunk = 1, .threshold = 10}},
      {"efi=\"nochunk,debug\"", {.nochunk = 1, .threshold = 10}},
      {"efi=\"nochunk debug\"", {}},  // one quoted item
      {"efi=nochunk\xa0" "debug", {.nochunk = 1}},
      {"efi=disable_early_pci_dma", {.disable_early_pci_dma = 1}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {.disable_early_pci_dma = 0}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {.disable_early_pci_dma = 1}},
      {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = 1, .disable_early_pci_dma = 1}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      // The threshold follows the last of "quiet" and "debug".
      {"quiet efi=debug", {.threshold = 10}},
      {"efi=debug quiet", {.threshold = 1}},
      {"efi=debug efi=nochunk", {.nochunk = 1, .threshold = 10}},
      // A bare "--" ends the parse.
      {"-- quiet", {}},
      {"nokaslr -- noinitrd", {.nokaslr = 1}},
      {"--=x quiet", {.threshold = 1}},
      {"\"--\" quiet", {}},
      // video: only values beginning "efifb:" reach the video parser.
      {"video=efifb:auto", {.video = {3, 0, 0, 0, 0}}},
      {"video=efifb:1024x768-bgr", {.video = {2, 1024, 768, 1, 0}}},
      {"video=efifb:mode=2 video=efifb:list", {.video = {4, 2, 0, 0, 0}}},
      {"video=efifb:1024x768 video=vga=791", {.video = {2, 1024, 768, -1, 0}}},
      {"video=vga=791", {}},
      {"video", {}},
      {"video=efifb", {}},
      {"video=efifbauto", {}},
      {"video=efifb:", {}},
      // Only the first 2047 bytes are read.
      {pad_to(2042) + "quiet", {.threshold = 1}},   // ends at byte 2046
      {pad_to(2043) + "quiet", {}},                  // read as "quie"
      {pad_to(2047) + "nokaslr", {}},                // starts behind the window
      {pad_to(2030) + "efi=debug,nochunkxyz", {.nochunk = 1, .threshold = 10}},  // read cut
      {pad_to(3000) + "nokaslr", {}},
  };
  for (const auto& r : rows) {
    // Needed for every row: options set by the previous line would otherwise still be there and
    // hide a parser that sets nothing.
    set_state({});
    fw.trace.clear();
    std::string line = r.line;
    // Starts as a value other than EFI_SUCCESS, so a run that never assigns it fails the check.
    efi_status status = 1;
    run([&] { status = efi_options_from_cmdline(line.c_str()); });
    EXPECT_EQ(status, EFI_SUCCESS);
    expect_state(r.want, r.line);
    EXPECT_EQ(line, r.line) << "the caller's line is parsed only as a copy";

    // One pool copy of the window, freed again.
    std::vector<std::string> names = fw.trace_names();
    // Fatal on a mismatch, because the checks below index trace[0] and its arguments.
    ASSERT_EQ(names, (std::vector<std::string>{"AllocatePool", "FreePool"})) << r.line;
    // The window plus one byte: the empty line asks for 1 byte, "nokaslr" for 8, and the 3007-byte
    // line for 2048.
    uint64_t want_bytes = std::min<uint64_t>(r.line.size(), 2047) + 1;
    EXPECT_EQ(fw.trace[0].args[0], efi_loader_data);
    EXPECT_EQ(fw.trace[0].args[1], want_bytes) << r.line;
    // Seeing FreePool in the trace doesn't show which block was freed; this does.
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

TEST_P(efi_options, null_line_and_failed_copy_leave_the_defaults) {
  set_state({});
  efi_status status = 1;
  run([&] { status = efi_options_from_cmdline(nullptr); });
  EXPECT_EQ(status, EFI_SUCCESS);
  // A null line returns before any firmware call, so not even an empty copy is allocated.
  EXPECT_TRUE(fw.trace.empty());
  expect_state({}, "NULL");

  fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES);
  // The line would change four separate options, so anything applied before the copy succeeds
  // shows up in expect_state.
  run([&] { status = efi_options_from_cmdline("nokaslr quiet efi=nochunk video=efifb:auto"); });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  expect_state({}, "failed allocation");
  // No FreePool follows, as the failed allocation left nothing to free.
  EXPECT_EQ(fw.trace_names(), std::vector<std::string>{"AllocatePool"});
}

EFI_BOTH_WIDTHS(efi_options);

}  // namespace
