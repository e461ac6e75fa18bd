// Builds a test boot image from the 16-bit setup sectors and a small 32-bit
// payload that stands where the protected-mode image would:
//   setup16_test_image --setup S.bin --syms S.syms --payload P.bin -o OUT
//                      [--hook H.bin] [--protocol 0x0200] [--break-signature]
// The payload's word at +8 receives the page's offset in the setup segment.
// A hook goes into the unused end of the setup code area at 0x3f80 (the last
// 128 bytes before the .compat record, room for the hook and no more, so that
// the setup's code keeps the rest) and is named in real_mode_switch_hook as
// 0x1000:0x3f80 (where QEMU puts the setup).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/boot_protocol_header.h"

namespace {

constexpr uint32_t setup_bytes = 0x5000;
constexpr uint32_t hook_offset = 0x3f80;
constexpr uint32_t hook_limit = 0x4000;
constexpr uint32_t hook_segment = 0x1000;
constexpr uint32_t payload_page_offset_at = 8;
constexpr uint32_t signature_offset = 0x4678;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "setup16_test_image: %s\n", why.c_str());
  std::exit(1);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t symbol(const std::string& syms, const std::string& name) {
  std::istringstream in(syms);
  std::string addr, kind, sym;
  while (in >> addr >> kind >> sym)
    if (sym == name) return uint32_t(std::stoul(addr, nullptr, 16));
  die("no symbol " + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::string setup_path, syms_path, payload_path, out_path, hook_path;
  long protocol = -1;
  bool break_signature = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--setup") setup_path = next();
    else if (a == "--syms") syms_path = next();
    else if (a == "--payload") payload_path = next();
    else if (a == "-o") out_path = next();
    else if (a == "--hook") hook_path = next();
    else if (a == "--protocol") protocol = std::stol(next(), nullptr, 0);
    else if (a == "--break-signature") break_signature = true;
    else die("unknown argument " + a);
  }
  if (setup_path.empty() || syms_path.empty() || payload_path.empty() || out_path.empty())
    die("usage: --setup S.bin --syms S.syms --payload P.bin -o OUT [--hook H.bin] [--protocol V] [--break-signature]");

  std::vector<uint8_t> img = read_file(setup_path);
  if (img.size() != setup_bytes) die("the setup sectors are not 0x5000 bytes");
  std::vector<uint8_t> syms_raw = read_file(syms_path);
  std::string syms(syms_raw.begin(), syms_raw.end());
  std::vector<uint8_t> payload = read_file(payload_path);
  if (payload.size() < payload_page_offset_at + 4) die("payload too small");
  uint32_t page_offset = symbol(syms, "setup16_param_page");
  std::memcpy(payload.data() + payload_page_offset_at, &page_offset, 4);
  payload.resize((payload.size() + 15) / 16 * 16, 0);

  boot_protocol_header h;
  std::memcpy(&h, img.data() + boot_protocol_header_offset, sizeof h);
  h.protected_image_paras = uint32_t(payload.size() / 16);
  if (protocol >= 0) h.protocol_version = uint16_t(protocol);
  if (!hook_path.empty()) {
    std::vector<uint8_t> hook = read_file(hook_path);
    if (symbol(syms, "setup16_code_end") > hook_offset) die("no room for the hook after the setup code");
    if (hook.size() > hook_limit - hook_offset) die("hook too large");
    for (uint32_t i = hook_offset; i < hook_limit; i++)
      if (img[i]) die("the hook area is not free");
    std::memcpy(img.data() + hook_offset, hook.data(), hook.size());
    h.real_mode_switch_hook = hook_segment << 16 | hook_offset;
  }
  std::memcpy(img.data() + boot_protocol_header_offset, &h, sizeof h);
  if (break_signature) img[signature_offset] ^= 0xff;

  img.insert(img.end(), payload.begin(), payload.end());
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
  if (!out) die("cannot write " + out_path);
  return 0;
}
