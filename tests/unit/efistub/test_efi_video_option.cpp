#include <gtest/gtest.h>

#include "efistub/efi_video_option.h"

namespace {

struct video_case {
  const char* text;
  uint32_t choice, mode_or_width, height;
  int32_t format;
  uint8_t depth;
};

// The record after parsing `text` into a zeroed record.
efi_video_option_record parse(const char* text) {
  efi_video_option = {};
  efi_parse_video_option(text);
  return efi_video_option;
}

TEST(efi_video_option, items_into_the_record) {
  const video_case cases[] = {
      {"", 0, 0, 0, 0, 0},
      {"auto", 3, 0, 0, 0, 0},
      {"list", 4, 0, 0, 0, 0},
      {"mode=3", 1, 3, 0, 0, 0},
      {"mode=0x3", 1, 3, 0, 0, 0},
      {"mode=010", 1, 8, 0, 0, 0},          // a leading 0 is octal
      {"mode=", 1, 0, 0, 0, 0},             // no digits: mode 0
      {"mode=4294967299", 1, 3, 0, 0, 0},   // the low 32 bits
      {"mode=3x", 0, 0, 0, 0, 0},
      {"mode=3,", 1, 3, 0, 0, 0},
      {"1024x768", 2, 1024, 768, -1, 0},
      {"1024x768-rgb", 2, 1024, 768, 0, 0},
      {"1024x768-bgr", 2, 1024, 768, 1, 0},
      {"1024x768-32", 2, 1024, 768, -1, 32},
      {"1024x768-256", 2, 1024, 768, -1, 0},  // depth keeps its low 8 bits
      {"1024x768-280", 2, 1024, 768, -1, 24},
      {"1024X768", 0, 0, 0, 0, 0},           // upper-case X
      {"1024x", 0, 0, 0, 0, 0},
      {"1024xy", 0, 0, 0, 0, 0},
      {"x768", 0, 0, 0, 0, 0},
      {"1024x768-", 0, 0, 0, 0, 0},
      {"1024x768-rgbx", 0, 0, 0, 0, 0},
      {"1024x768-32k", 0, 0, 0, 0, 0},
      {"1024x768-xrgb", 0, 0, 0, 0, 0},
      {"1024x768x", 0, 0, 0, 0, 0},
      {"autox", 0, 0, 0, 0, 0},
      {"lis", 0, 0, 0, 0, 0},
      // The last accepted item decides; skipped items change nothing.
      {"list,auto", 3, 0, 0, 0, 0},
      {"auto,bogus", 3, 0, 0, 0, 0},
      {"bogus,,list", 4, 0, 0, 0, 0},
      {"auto,mode=2", 1, 2, 0, 0, 0},
      {"mode=2,1024x768", 2, 1024, 768, -1, 0},
      {"1024x768-32,800x600", 2, 800, 600, -1, 0},
      // "mode=" writes only the choice and the number, "auto" only the choice.
      {"1024x768-bgr,mode=5", 1, 5, 768, 1, 0},
      {"640x480-16,auto", 3, 640, 480, -1, 16},
      {"mode=3x,auto", 3, 0, 0, 0, 0},
      {"1024X768,list", 4, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    efi_video_option_record r = parse(c.text);
    EXPECT_EQ(r.video_choice, c.choice) << c.text;
    EXPECT_EQ(r.video_mode_or_width, c.mode_or_width) << c.text;
    EXPECT_EQ(r.video_height, c.height) << c.text;
    EXPECT_EQ(r.video_format, c.format) << c.text;
    EXPECT_EQ(r.video_depth, c.depth) << c.text;
  }
  efi_video_option = {};
}

}  // namespace
