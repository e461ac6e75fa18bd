// The image builder: writes the final boot image from the 16-bit setup, the
// linked protected-mode image and its symbols.
//
//   image_builder --pm-bin PM.bin --pm-syms PM.syms [--setup SETUP.bin]
//                 [--version-text TEXT | --version-text-file FILE] -o IMAGE
//
// PM.bin is the protected-mode image's stored bytes (link offset 0 = first
// byte), PM.syms the `nm` listing of its link. Every header value that
// depends on the build is computed here; a kernel whose window does not fit
// the format is refused with a message and no output file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_file.h"

namespace {

struct options {
  std::string pm_bin, pm_syms, setup, out;
  std::string version_text = "boot image";
};

bool parse_args(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--pm-bin") ok = value(o.pm_bin);
    else if (a == "--pm-syms") ok = value(o.pm_syms);
    else if (a == "--setup") ok = value(o.setup);
    else if (a == "--version-text") ok = value(o.version_text);
    else if (a == "--version-text-file") {
      std::string path;
      ok = value(path);
      std::vector<uint8_t> t;
      image_build_error e;
      if (ok && !read_file(path, t, e)) ok = false;
      if (ok) o.version_text.assign(t.begin(), t.end());
    }
    else if (a == "-o") ok = value(o.out);
    else ok = false;
    if (!ok) return false;
  }
  return !o.pm_bin.empty() && !o.pm_syms.empty() && !o.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: image_builder --pm-bin PM.bin --pm-syms PM.syms [--setup SETUP.bin] "
                 "[--version-text TEXT] -o IMAGE\n");
    return 2;
  }
  image_build_error err;
  std::vector<uint8_t> pm, setup;
  symbol_table syms;
  if (!read_file(o.pm_bin, pm, err) || !read_symbols(o.pm_syms, syms, err) ||
      (!o.setup.empty() && !read_file(o.setup, setup, err))) {
    std::fprintf(stderr, "image_builder: %s\n", err.text.c_str());
    return 1;
  }

  image_build_inputs in;
  in.pm = &pm;
  in.syms = &syms;
  in.setup = o.setup.empty() ? nullptr : &setup;
  in.version_text = o.version_text;
  in.margin = zstd_frame_margin;
  in.frame_size = zstd_frame_size;

  std::vector<uint8_t> image;
  image_build_report report;
  if (!build_image(in, image, report, err)) {
    std::fprintf(stderr, "image_builder: %s\n", err.text.c_str());
    return 1;
  }
  if (!write_file(o.out, image, err)) {
    std::fprintf(stderr, "image_builder: %s\n", err.text.c_str());
    return 1;
  }
  std::printf("image_builder: %s: %zu bytes, payload 0x%x bytes at 0x%x, working_size 0x%x\n", o.out.c_str(),
              image.size(), report.payload_bytes, report.payload_start, report.working_size);
  return 0;
}
