// The image builder and verifier on a small synthetic protected-mode image.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/boot_protocol_header.h"
#include "tools/image_file.h"
#include "tools/pe_format.h"

namespace {

// Builder and verifier reach zstd through these function values: build() hands over margin and
// frame_size, verify() hands over frame_size and decoded_size.
const frame_query frame_size = zstd_frame_size, margin = zstd_frame_margin, decoded_size = zstd_frame_decoded_size;

// Writes v at a byte offset that need not be aligned, hence the memcpy. It neither grows b nor
// checks the range, so the buffer must already have its full size. Callers name T because it sets
// the number of bytes written.
template <typename T>
void put(std::vector<uint8_t>& b, uint64_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// A protected-mode image laid out as the linker script lays it out.
struct synthetic_image {
  std::vector<uint8_t> pm;
  // Values are offsets from the start of pm, where entry32 is 0. __bss_start and __image_end lie
  // past the last byte of pm, as zero-initialised data takes no room in the file.
  symbol_table syms;
  uint32_t kernel_bytes = 0;

  synthetic_image() {
    std::vector<uint8_t> kernel(300000);
    // Fixed arithmetic instead of random data gives the same kernel on each run, so a failure can
    // be repeated.
    for (size_t i = 0; i < kernel.size(); i++) kernel[i] = uint8_t((i * 2654435761u) >> 13);
    kernel_bytes = uint32_t(kernel.size());
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    // The frame header then carries no decoded length; the four bytes put after the frame hold it.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> frame(ZSTD_compressBound(kernel.size()));
    size_t n = ZSTD_compress2(c, frame.data(), frame.size(), kernel.data(), kernel.size());
    ZSTD_freeCCtx(c);
    frame.resize(n);

    // The payload is the frame plus its four-byte length trailer, so pay_end is n + 4 past pay.
    uint64_t pay = 0x240, pay_end = pay + n + 4;
    // Rounds up to the next multiple of 0x100: a pay_end of 0x1234 would give 0x1300, and 0x1300
    // would stay as it is.
    uint64_t code = (pay_end + 0xff) & ~uint64_t(0xff);
    uint64_t text_end = code + 0x1000;
    uint64_t sizes = text_end, info = sizes + 8, layout = info + 16;
    uint64_t data = (layout + 32 + 0xfff) & ~uint64_t(0xfff);
    uint64_t file_end = data + 0x200;
    // Has to come before the copies and puts below, which write into pm without growing it.
    pm.assign(file_end, 0);
    std::memcpy(pm.data() + pay, frame.data(), n);
    put<uint32_t>(pm, pay + n, kernel_bytes);
    uint64_t handoff = code + 0x100;
    pm[handoff + 0x200] = 0xe9;  // jmp to the code start
    // The displacement counts from the end of the five-byte jump, at handoff + 0x205. With handoff
    // at code + 0x100 it is -0x305.
    put<int32_t>(pm, handoff + 0x201, int32_t(code - (handoff + 0x205)));
    // The compressed size includes the trailer, so it equals __payload_end - __payload_start.
    put<uint32_t>(pm, sizes, uint32_t(n + 4));
    put<uint32_t>(pm, sizes + 4, kernel_bytes);
    std::memcpy(pm.data() + info, "NoRv", 4);
    put<uint32_t>(pm, info + 4, 16);
    put<uint32_t>(pm, info + 8, 16);
    put<uint32_t>(pm, info + 12, image_info_max_boot_data_kind);
    put<uint64_t>(pm, layout, 0x200000);  // mem_span
    syms = {{"entry32", 0},
            {"entry64", 0x200},
            {"__payload_start", pay},
            {"__payload_end", pay_end},
            {"__code_start", code},
            {"efi_image_entry", code + 0x10},
            {"efi32_image_entry", code + 0x20},
            {"efi32_handoff_entry", handoff},
            {"compressed_payload_size", sizes},
            {"decompressed_payload_size", sizes + 4},
            {"image_info", info},
            {"image_layout", layout},
            {"__data_start", data},
            {"__file_end", file_end},
            {"__bss_start", data + 0x1000},
            {"__image_end", data + 0x40000}};
  }

  // Leaves in.setup null unless a test brings its own setup bytes. Returns false with the reason
  // in err.text when the builder refuses the inputs.
  bool build(std::vector<uint8_t>& image, image_build_error& err, const std::vector<uint8_t>* setup = nullptr) {
    image_build_inputs in;
    in.pm = &pm;
    in.syms = &syms;
    in.setup = setup;
    in.version_text = "test build";
    in.margin = margin;
    in.frame_size = frame_size;
    image_build_report report;
    return build_image(in, image, report, err);
  }
};

// An empty result means a well-formed image; otherwise each string describes one fault, and the
// corruption test looks for the field's name at its start.
std::vector<std::string> verify(const std::vector<uint8_t>& image) {
  std::vector<std::string> faults;
  verify_image(image, frame_size, decoded_size, faults);
  return faults;
}

// Each test gets a fresh synthetic image. A failed build in SetUp is fatal, so the test body does
// not run on an empty image.
struct image_file_test : ::testing::Test {
  synthetic_image s;
  std::vector<uint8_t> image;
  void SetUp() override {
    image_build_error err;
    ASSERT_TRUE(s.build(image, err)) << err.text;
  }
  // Copies the value out, since header fields may sit at unaligned offsets. There is no range
  // check: off + sizeof(T) must stay within image.
  template <typename T>
  T at(uint64_t off) const {
    T v;
    std::memcpy(&v, image.data() + off, sizeof v);
    return v;
  }
};

TEST_F(image_file_test, built_image_is_well_formed) {
  EXPECT_EQ(verify(image), std::vector<std::string>{});
  EXPECT_EQ(image.size(), image_pm_file_offset + s.pm.size());
}

TEST_F(image_file_test, the_formats_edge_cases_hold) {
  auto hdr = at<boot_protocol_header>(image_header_offset);
  EXPECT_EQ(at<uint32_t>(image_pm_file_offset + hdr.payload_start), zstd_frame_magic);
  // payload_bytes counts the trailer too, so the last four payload bytes are the kernel's decoded
  // length, 300000.
  EXPECT_EQ(at<uint32_t>(image_pm_file_offset + hdr.payload_start + hdr.payload_bytes - 4), s.kernel_bytes);
  EXPECT_EQ(0, std::memcmp(image.data() + image_pm_file_offset + hdr.image_info_offset, "NoRv", 4));
  EXPECT_EQ(image[image_pm_file_offset + hdr.efi_handoff_offset + 0x200], 0xe9);
  // Counting in 16-byte paragraphs loses nothing here, because __file_end is a multiple of 0x200.
  EXPECT_EQ(uint64_t(hdr.protected_image_paras) * 16 + image_pm_file_offset, image.size());
  EXPECT_EQ(image[0x1ef], 0xff);  // a careless copy of the first sector leaves the stale-header marker set
  EXPECT_EQ(hdr.setup_jump[0], 0xeb);
  // A short jump is two bytes long and its displacement counts from its end, so the one at 0x200
  // is measured from 0x202.
  EXPECT_EQ(0x202 + hdr.setup_jump[1], image_header_end);
  EXPECT_EQ(at<uint32_t>(image_version_text_file_offset), *reinterpret_cast<const uint32_t*>("test"));
}

TEST_F(image_file_test, pe_entry_and_sections_follow_the_link) {
  auto pe_h = at<pe::image_pe_headers>(image_pe_offset);
  EXPECT_EQ(pe_h.optional.address_of_entry_point, image_pm_file_offset + s.syms["efi_image_entry"]);
  EXPECT_EQ(pe_h.sections[3].virtual_address, image_pm_file_offset + s.syms["__data_start"]);
  // The size in memory runs to __image_end, 0x3fe00 bytes beyond the end of the file in the
  // synthetic layout.
  EXPECT_EQ(pe_h.optional.size_of_image, image_pm_file_offset + s.syms["__image_end"]);
  compat_entry_record compat = at<compat_entry_record>(image_compat_offset);
  EXPECT_EQ(compat.entry_rva, image_pm_file_offset + s.syms["efi32_image_entry"]);
}

// One wrong byte in each fixed field, and damaged framing: the verifier names
// the field.
void expect_each_corruption_named(const std::vector<uint8_t>& image) {
  boot_protocol_header hdr;
  std::memcpy(&hdr, image.data() + image_header_offset, sizeof hdr);
  // Payload and info positions come from the image's own header, so one table serves both the
  // synthetic image and the one the build made.
  uint64_t pay = image_pm_file_offset + hdr.payload_start;
  uint64_t trailer = pay + hdr.payload_bytes - 4;
  uint64_t info = image_pm_file_offset + hdr.image_info_offset;
  struct corruption {
    uint64_t offset;
    const char* field;
  } cases[] = {
      {0x00, "mz.magic"},
      {0x10, "mz.stub"},
      {0x38, "mz.loader_word"},
      {0x3c, "mz.pe_offset"},
      {0x40, "pe.signature"},
      {0x44, "coff.machine"},
      {0x46, "coff.number_of_sections"},
      {0x50, "coff.number_of_symbols"},
      {0x56, "coff.characteristics"},
      {0x58, "optional.magic"},
      {0x5a, "optional.major_linker_version"},
      {0x9c, "optional.subsystem"},
      {0x9e, "optional.dll_characteristics"},
      {0xc4, "optional.number_of_rva_and_sizes"},
      {0xf8, "section[0].name"},
      {0x11c, "section[0].characteristics"},
      {0x194, "section[3].characteristics"},
      {0x1a0, "fill"},
      {0x1f1, "header.setup_sector_count"},
      {0x1fe, "header.boot_sector_signature"},
      {0x200, "header.setup_jump"},
      {0x202, "header.header_magic"},
      {0x206, "header.protocol_version"},
      {0x211, "header.load_flag_bits"},
      {0x214, "header.entry32_address"},
      {0x230, "header.load_alignment"},
      {0x234, "header.relocatable_image"},
      {0x236, "header.ext_load_flag_bits"},
      {0x238, "header.cmdline_limit"},
      {0x258, "header.preferred_load_address"},
      {0x1f4, "header.protected_image_paras"},
      {0x248, "payload"},
      {0x24c, "payload"},
      {0x268, "image_info"},
      {0x4000, "compat.entry_kind"},
      {0x4002, "compat.machine_type"},
      {0x4010, "compat"},
      {pay, "payload"},
      {trailer, "payload.trailer"},
      {info, "image_info.info_magic"},
      {info + 12, "image_info.max_boot_data_kind"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = image;
    // XOR with a non-zero value changes the byte whatever it held. Working on a new copy keeps the
    // damage to one byte per case.
    bad[c.offset] ^= 0x41;
    auto faults = verify(bad);
    // Fatal, because the message below reads faults[0].
    ASSERT_FALSE(faults.empty()) << "byte " << c.offset << " (" << c.field << ") not noticed";
    bool named = false;
    // Matches only at the start of a fault's text. One bad byte may cause several faults, and it
    // is enough that one of them names the field.
    for (auto& f : faults) named |= f.rfind(c.field, 0) == 0;
    EXPECT_TRUE(named) << c.field << ": got " << faults[0];
  }
}

TEST_F(image_file_test, verifier_names_each_corrupted_field) { expect_each_corruption_named(image); }

TEST_F(image_file_test, verifier_refuses_a_cut_file) {
  // The first cut ends just before the setup jump at 0x200; the last removes exactly the synthetic
  // image's data, which is 0x200 bytes long.
  for (size_t cut : {size_t(0x200), image.size() / 2, image.size() - 0x200}) {
    std::vector<uint8_t> bad(image.begin(), image.begin() + long(cut));
    EXPECT_FALSE(verify(bad).empty()) << cut;
  }
}

TEST_F(image_file_test, builder_refuses_a_bad_setup_and_a_damaged_payload) {
  image_build_error err;
  std::vector<uint8_t> out;
  // One byte longer than the 0x5000-byte setup below, which is refused for its signature instead.
  std::vector<uint8_t> big(0x5001, 0);
  EXPECT_FALSE(s.build(out, err, &big));
  EXPECT_NE(err.text.find("16-bit setup"), std::string::npos) << err.text;
  std::vector<uint8_t> unsigned_setup(0x5000, 0);
  EXPECT_FALSE(s.build(out, err, &unsigned_setup));
  EXPECT_NE(err.text.find("signature"), std::string::npos) << err.text;
  synthetic_image broken;
  // Turns the first byte of the zstd magic from 0x28 into 0x29, so the payload no longer starts
  // with a frame.
  broken.pm[broken.syms["__payload_start"]] ^= 1;
  EXPECT_FALSE(broken.build(out, err));
  EXPECT_NE(err.text.find("zstd frame"), std::string::npos) << err.text;
  synthetic_image wrong_size;
  // The size word now says 300001 while the payload's trailer still says 300000.
  wrong_size.pm[wrong_size.syms["decompressed_payload_size"]] ^= 1;
  EXPECT_FALSE(wrong_size.build(out, err));
  EXPECT_NE(err.text.find("size words"), std::string::npos) << err.text;
}

// The image the build made, with the test kernel inside.
TEST(built_image, is_well_formed_and_each_corruption_is_named) {
  std::vector<uint8_t> image;
  image_build_error err;
  ASSERT_TRUE(read_file(BOOT_IMAGE_FILE, image, err)) << err.text;
  EXPECT_EQ(verify(image), std::vector<std::string>{});
  expect_each_corruption_named(image);
  // The cut at 0x4000 loses the compat record, and the last one checks that even a single missing
  // byte is noticed.
  for (size_t cut : {size_t(0x4000), image.size() - 0x200, image.size() - 1})
    EXPECT_FALSE(verify(std::vector<uint8_t>(image.begin(), image.begin() + long(cut))).empty()) << cut;
}

struct window_case {
  const char* name;
  working_size_inputs in;
  uint64_t want;  // 0: refused
};

TEST(working_size, covers_every_constraint) {
  const uint64_t M = 0xd22000;
  // Each row is built so that one rule gives the largest result. In the first, 0x35413bc + 132375
  // - 0xc838c6 (the payload's end) is 0x28de00d, rounded up to 0x28df000; adding M gives
  // 0x3601000. In the third, 0x2000000 - 0xd00000 + M is 0x2022000. In the fourth, 0x2100001
  // rounds up to 0x2200000. In the last, 0xfff00001 rounds up to 0x100000000, which no longer fits
  // in 32 bits.
  const window_case cases[] = {
      // The example image's values with zstd's own margin: the in-place rule decides.
      {"in place", {0x35413bc, 0x2c30000, M, 0x2cc + 0xc835fa, 0xc83900, 132375}, 0x3601000},
      // A small kernel: the image's own size decides.
      {"image size", {0x100000, 0x100000, M, 0x200000, 0x200000, 4096}, M},
      // Loaded segments beyond the decompressed data: the code bound decides.
      {"segments below code", {0x400000, 0x2000000, M, 0xd00000, 0xd00000, 4096}, 0x2022000},
      // Kernel size rounded to 2 MiB decides.
      {"kernel size", {0x2100001, 0x100000, 0x100000, 0x90000, 0x90000, 100}, 0x2200000},
      {"empty payload", {0, 0x100000, M, 0x1000, 0x1000, 0}, 0},
      {"span too large", {0x1000, 0x3f000000, M, 0x1000, 0x1000, 0}, 0},
      {"window beyond 4 GiB", {0xfff00001, 0x1000, M, 0x1000, 0x1000, 0}, 0},
  };
  for (const auto& c : cases) {
    // New for each row, so that text left by an earlier refusal cannot satisfy the check below.
    image_build_error err;
    EXPECT_EQ(compute_working_size(c.in, err), c.want) << c.name << ": " << err.text;
    if (!c.want) EXPECT_FALSE(err.text.empty()) << c.name;
  }
}

}  // namespace
