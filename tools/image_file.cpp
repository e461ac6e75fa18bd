#include "tools/image_file.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "image/boot_protocol_header.h"
#include "tools/pe_format.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t page = 0x1000;
constexpr uint64_t max_kernel_span = 0x3f000000;
constexpr uint32_t setup_region = image_pm_file_offset;
constexpr uint32_t section_setup_rva = 0x1000;
constexpr uint32_t section_compat_rva = image_compat_offset;
constexpr uint32_t section_chars_setup = pe::scn_initialized_data | pe::scn_discardable | pe::scn_read;
constexpr uint32_t section_chars_text = pe::scn_code | pe::scn_execute | pe::scn_read;
constexpr uint32_t section_chars_data = pe::scn_initialized_data | pe::scn_read | pe::scn_write;
constexpr uint16_t coff_characteristics =
    pe::file_executable | pe::file_line_numbers_stripped | pe::file_debug_stripped;
constexpr uint16_t version_text_offset_value = image_version_text_file_offset - 0x200;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

template <typename T>
T get(const std::vector<uint8_t>& b, uint64_t off) {
  T v{};
  if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

template <typename T>
void put(std::vector<uint8_t>& b, uint64_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(T));
}

std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

bool need(const symbol_table& syms, const char* name, uint64_t& v, image_build_error& err) {
  auto it = syms.find(name);
  if (it == syms.end()) {
    err.text = std::string("the protected-mode image has no symbol ") + name;
    return false;
  }
  v = it->second;
  return true;
}

void fill_pe_headers(pe::image_pe_headers& h, uint64_t data_start, uint64_t file_end, uint64_t mem_size,
                     uint64_t entry) {
  std::memset(&h, 0, sizeof h);
  h.signature = pe::pe_signature;
  h.coff.machine = pe::machine_amd64;
  h.coff.number_of_sections = 4;
  h.coff.number_of_symbols = 1;
  h.coff.size_of_optional_header = sizeof(pe::optional_header64);
  h.coff.characteristics = coff_characteristics;
  auto& o = h.optional;
  o.magic = pe::optional_magic_pe32plus;
  o.major_linker_version = 2;
  o.minor_linker_version = 20;
  o.size_of_code = uint32_t(data_start);
  o.size_of_initialized_data = uint32_t(mem_size - data_start);
  o.address_of_entry_point = uint32_t(image_pm_file_offset + entry);
  o.base_of_code = image_pm_file_offset;
  o.section_alignment = page;
  o.file_alignment = 0x200;
  o.major_image_version = 3;
  o.size_of_image = uint32_t(image_pm_file_offset + mem_size);
  o.size_of_headers = page;
  o.subsystem = pe::subsystem_efi_application;
  o.dll_characteristics = pe::dll_nx_compat;
  o.number_of_rva_and_sizes = 6;
  auto section = [](pe::section_header& s, const char* name, uint32_t rva, uint32_t vsize, uint32_t raw,
                    uint32_t chars) {
    std::strncpy(s.name, name, sizeof s.name);
    s.virtual_size = vsize;
    s.virtual_address = rva;
    s.size_of_raw_data = raw;
    s.pointer_to_raw_data = rva;
    s.characteristics = chars;
  };
  section(h.sections[0], ".setup", section_setup_rva, section_compat_rva - section_setup_rva,
          section_compat_rva - section_setup_rva, section_chars_setup);
  section(h.sections[1], ".compat", section_compat_rva, image_pm_file_offset - section_compat_rva,
          image_pm_file_offset - section_compat_rva, section_chars_setup);
  section(h.sections[2], ".text", image_pm_file_offset, uint32_t(data_start), uint32_t(data_start),
          section_chars_text);
  section(h.sections[3], ".data", uint32_t(image_pm_file_offset + data_start), uint32_t(mem_size - data_start),
          uint32_t(file_end - data_start), section_chars_data);
}

}  // namespace

bool read_file(const std::string& path, std::vector<uint8_t>& out, image_build_error& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err.text = path + ": cannot be read";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, image_build_error& err) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f) {
      err.text = path + ": cannot be written";
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    err.text = path + ": cannot be written";
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool read_symbols(const std::string& path, symbol_table& out, image_build_error& err) {
  std::ifstream f(path);
  if (!f) {
    err.text = path + ": cannot be read";
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string value, type, name;
    if (!(ls >> value >> type >> name)) continue;  // undefined symbols have no value
    out[name] = std::stoull(value, nullptr, 16);
  }
  return true;
}

uint64_t compute_working_size(const working_size_inputs& w, image_build_error& err) {
  if (w.decompressed_size == 0) {
    err.text = "the decompressed payload is empty";
    return 0;
  }
  if (w.mem_span >= max_kernel_span) {
    err.text = "the kernel's memory span " + hex(w.mem_span) + " does not fit below " + hex(max_kernel_span);
    return 0;
  }
  uint64_t largest = w.decompressed_size > w.mem_span ? w.decompressed_size : w.mem_span;
  // The window holds the kernel as the driver sizes it...
  uint64_t need = align_up(largest, two_mib);
  // ...never moves the image below its run base...
  if (w.image_mem_size > need) need = w.image_mem_size;
  // ...keeps the decoder's write position behind its read position in the
  // moved payload...
  uint64_t in_place = w.decompressed_size + w.margin + w.image_mem_size;
  in_place = in_place > w.payload_frame_end ? in_place - w.payload_frame_end : 0;
  if (in_place > need) need = in_place;
  // ...and ends everything decompressed and loaded below the moved code.
  uint64_t below_code = largest + w.image_mem_size;
  below_code = below_code > w.code_start ? below_code - w.code_start : 0;
  if (below_code > need) need = below_code;
  need = align_up(need, page);
  if (need > UINT32_MAX) {
    err.text = "the kernel needs a window of " + hex(need) + " bytes, more than the header can hold";
    return 0;
  }
  return need;
}

bool build_image(const image_build_inputs& in, std::vector<uint8_t>& image, image_build_report& report,
                 image_build_error& err) {
  const std::vector<uint8_t>& pm = *in.pm;
  const symbol_table& syms = *in.syms;
  uint64_t entry32, entry64, pay_start, pay_end, code_start, data_start, file_end, bss_start, mem_size,
      efi_entry, efi32_entry, handoff32, info, layout, size_c, size_d;
  if (!need(syms, "entry32", entry32, err) || !need(syms, "entry64", entry64, err) ||
      !need(syms, "__payload_start", pay_start, err) || !need(syms, "__payload_end", pay_end, err) ||
      !need(syms, "__code_start", code_start, err) || !need(syms, "__data_start", data_start, err) ||
      !need(syms, "__file_end", file_end, err) || !need(syms, "__bss_start", bss_start, err) ||
      !need(syms, "__image_end", mem_size, err) || !need(syms, "efi_image_entry", efi_entry, err) ||
      !need(syms, "efi32_image_entry", efi32_entry, err) || !need(syms, "efi32_handoff_entry", handoff32, err) ||
      !need(syms, "image_info", info, err) || !need(syms, "image_layout", layout, err) ||
      !need(syms, "compressed_payload_size", size_c, err) || !need(syms, "decompressed_payload_size", size_d, err))
    return false;
  if (entry32 != 0 || entry64 != 0x200) {
    err.text = "entry32 must be at 0 and entry64 at 0x200 of the protected-mode image";
    return false;
  }
  if (pm.size() > file_end || file_end % 0x200 || data_start % page || mem_size % page || bss_start < file_end) {
    err.text = "the protected-mode image's regions are not laid out as the format needs";
    return false;
  }
  std::vector<uint8_t> pmimg = pm;
  pmimg.resize(file_end, 0);

  // The payload: one zstd frame and the decompressed size behind it.
  uint64_t pay_bytes = pay_end - pay_start;
  if (pay_bytes < 8 || get<uint32_t>(pmimg, pay_start) != zstd_frame_magic) {
    err.text = "the payload does not start with a zstd frame";
    return false;
  }
  uint64_t frame = in.frame_size(pmimg.data() + pay_start, pay_bytes - 4);
  if (frame != pay_bytes - 4) {
    err.text = "the payload is not exactly one zstd frame followed by its 4-byte size";
    return false;
  }
  uint32_t trailer = get<uint32_t>(pmimg, pay_end - 4);
  if (get<uint32_t>(pmimg, size_d) != trailer || get<uint32_t>(pmimg, size_c) != pay_bytes) {
    err.text = "the payload size words disagree with the payload";
    return false;
  }
  if (info != size_d + 4 || size_d != size_c + 4) {
    err.text = "the payload size words must lie right before the image information record";
    return false;
  }
  uint64_t margin = in.margin(pmimg.data() + pay_start, frame);
  if (margin == UINT64_MAX) {
    err.text = "the payload frame has no in-place decompression margin";
    return false;
  }
  working_size_inputs w{trailer, get<uint64_t>(pmimg, layout), mem_size, pay_start + frame, code_start, margin};
  uint64_t working = compute_working_size(w, err);
  if (!working) return false;

  // The setup sectors.
  image.assign(setup_region + file_end, 0);
  if (in.setup) {
    if (in.setup->size() > setup_region) {
      err.text = "the 16-bit setup is " + hex(in.setup->size()) + " bytes; the format holds " + hex(setup_region);
      return false;
    }
    std::memcpy(image.data(), in.setup->data(), in.setup->size());
    if (get<uint32_t>(image, image_setup_signature_offset) != image_setup_signature) {
      err.text = "the 16-bit setup has no signature at " + hex(image_setup_signature_offset);
      return false;
    }
  }
  if (in.version_text.size() + 1 > image_version_text_limit - image_version_text_file_offset) {
    err.text = "the version text is too long";
    return false;
  }

  // MZ stub and PE32+ headers.
  std::memset(image.data(), 0, image_pe_offset);
  put<uint16_t>(image, 0, pe::mz_magic);
  put<uint32_t>(image, image_mz_loader_word_offset, image_mz_loader_word);
  put<uint32_t>(image, 0x3c, image_pe_offset);
  pe::image_pe_headers pe_headers;
  fill_pe_headers(pe_headers, data_start, file_end, mem_size, efi_entry);
  std::memcpy(image.data() + image_pe_offset, &pe_headers, sizeof pe_headers);
  std::memset(image.data() + image_pe_headers_end, 0xff, image_header_offset - image_pe_headers_end);

  // The boot protocol header.
  boot_protocol_header h = boot_protocol_header_fixed();
  h.setup_sector_count = image_setup_sectors;
  h.protected_image_paras = uint32_t(file_end / 16);
  h.version_text_offset = version_text_offset_value;
  h.payload_start = uint32_t(pay_start);
  h.payload_bytes = uint32_t(pay_bytes);
  h.working_size = uint32_t(working);
  h.efi_handoff_offset = uint32_t(handoff32);
  h.image_info_offset = uint32_t(info);
  std::memcpy(image.data() + image_header_offset, &h, sizeof h);

  // The .compat record, the version text, the protected-mode image.
  std::memset(image.data() + image_compat_offset, 0, image_setup_rodata_offset - image_compat_offset);
  compat_entry_record compat{compat_entry_kind_ia32, sizeof(compat_entry_record), pe::machine_i386,
                             uint32_t(image_pm_file_offset + efi32_entry)};
  std::memcpy(image.data() + image_compat_offset, &compat, sizeof compat);
  std::memset(image.data() + image_version_text_file_offset, 0, in.version_text.size() + 1);
  std::memcpy(image.data() + image_version_text_file_offset, in.version_text.data(), in.version_text.size());
  std::memcpy(image.data() + setup_region, pmimg.data(), pmimg.size());

  report.payload_start = uint32_t(pay_start);
  report.payload_bytes = uint32_t(pay_bytes);
  report.working_size = uint32_t(working);
  return true;
}

namespace {

struct checker {
  const std::vector<uint8_t>& f;
  std::vector<std::string>& faults;
  template <typename T>
  void expect(const char* field, uint64_t off, T want) {
    T got = get<T>(f, off);
    if (off + sizeof(T) > f.size()) faults.push_back(std::string(field) + ": beyond the end of the file");
    else if (got != want) faults.push_back(std::string(field) + ": " + hex(got) + ", expected " + hex(want));
  }
  void fault(const std::string& s) { faults.push_back(s); }
};

}  // namespace

void verify_image(const std::vector<uint8_t>& f, const frame_query& frame_size, const frame_query& decoded_size,
                  std::vector<std::string>& faults) {
  checker c{f, faults};
  if (f.size() < image_pm_file_offset + 0x400) {
    c.fault("file: " + hex(f.size()) + " bytes, too short for an image");
    return;
  }
  // MZ stub.
  c.expect<uint16_t>("mz.magic", 0, pe::mz_magic);
  for (uint32_t i = 2; i < image_mz_loader_word_offset; i++)
    if (f[i]) {
      c.fault("mz.stub: byte " + hex(i) + " is " + hex(f[i]) + ", expected 0");
      break;
    }
  c.expect<uint32_t>("mz.loader_word", image_mz_loader_word_offset, image_mz_loader_word);
  c.expect<uint32_t>("mz.pe_offset", 0x3c, image_pe_offset);

  // PE32+ headers: fixed fields exactly, computed ones for consistency.
  pe::image_pe_headers h;
  std::memcpy(&h, f.data() + image_pe_offset, sizeof h);
  auto off = [](const void* field, const void* base) {
    return uint64_t(static_cast<const uint8_t*>(field) - static_cast<const uint8_t*>(base)) + image_pe_offset;
  };
#define PE_EXPECT(name, field, want) c.expect<decltype(h.field)>(name, off(&h.field, &h), decltype(h.field)(want))
  PE_EXPECT("pe.signature", signature, pe::pe_signature);
  PE_EXPECT("coff.machine", coff.machine, pe::machine_amd64);
  PE_EXPECT("coff.number_of_sections", coff.number_of_sections, 4);
  PE_EXPECT("coff.time_date_stamp", coff.time_date_stamp, 0);
  PE_EXPECT("coff.pointer_to_symbol_table", coff.pointer_to_symbol_table, 0);
  PE_EXPECT("coff.number_of_symbols", coff.number_of_symbols, 1);
  PE_EXPECT("coff.size_of_optional_header", coff.size_of_optional_header, 0xa0);
  PE_EXPECT("coff.characteristics", coff.characteristics, coff_characteristics);
  PE_EXPECT("optional.magic", optional.magic, pe::optional_magic_pe32plus);
  PE_EXPECT("optional.major_linker_version", optional.major_linker_version, 2);
  PE_EXPECT("optional.minor_linker_version", optional.minor_linker_version, 20);
  PE_EXPECT("optional.size_of_uninitialized_data", optional.size_of_uninitialized_data, 0);
  PE_EXPECT("optional.base_of_code", optional.base_of_code, image_pm_file_offset);
  PE_EXPECT("optional.image_base", optional.image_base, 0);
  PE_EXPECT("optional.section_alignment", optional.section_alignment, page);
  PE_EXPECT("optional.file_alignment", optional.file_alignment, 0x200);
  PE_EXPECT("optional.major_os_version", optional.major_os_version, 0);
  PE_EXPECT("optional.minor_os_version", optional.minor_os_version, 0);
  PE_EXPECT("optional.major_image_version", optional.major_image_version, 3);
  PE_EXPECT("optional.minor_image_version", optional.minor_image_version, 0);
  PE_EXPECT("optional.major_subsystem_version", optional.major_subsystem_version, 0);
  PE_EXPECT("optional.minor_subsystem_version", optional.minor_subsystem_version, 0);
  PE_EXPECT("optional.win32_version_value", optional.win32_version_value, 0);
  PE_EXPECT("optional.size_of_headers", optional.size_of_headers, page);
  PE_EXPECT("optional.checksum", optional.checksum, 0);
  PE_EXPECT("optional.subsystem", optional.subsystem, pe::subsystem_efi_application);
  PE_EXPECT("optional.dll_characteristics", optional.dll_characteristics, pe::dll_nx_compat);
  PE_EXPECT("optional.size_of_stack_reserve", optional.size_of_stack_reserve, 0);
  PE_EXPECT("optional.size_of_stack_commit", optional.size_of_stack_commit, 0);
  PE_EXPECT("optional.size_of_heap_reserve", optional.size_of_heap_reserve, 0);
  PE_EXPECT("optional.size_of_heap_commit", optional.size_of_heap_commit, 0);
  PE_EXPECT("optional.loader_flags", optional.loader_flags, 0);
  PE_EXPECT("optional.number_of_rva_and_sizes", optional.number_of_rva_and_sizes, 6);
  for (int i = 0; i < 6; i++) {
    if (h.optional.directories[i].virtual_address || h.optional.directories[i].size)
      c.fault("optional.directories[" + std::to_string(i) + "]: not empty");
  }
  static const char* names[4] = {".setup", ".compat", ".text", ".data"};
  static const uint32_t chars[4] = {section_chars_setup, section_chars_setup, section_chars_text,
                                    section_chars_data};
  const pe::section_header& text = h.sections[2];
  const pe::section_header& data = h.sections[3];
  for (int i = 0; i < 4; i++) {
    const pe::section_header& s = h.sections[i];
    std::string n = std::string("section[") + std::to_string(i) + "]";
    char name[9] = {};
    std::memcpy(name, s.name, 8);
    if (std::strcmp(name, names[i]) != 0) c.fault(n + ".name: \"" + name + "\", expected \"" + names[i] + "\"");
    if (s.characteristics != chars[i])
      c.fault(n + ".characteristics: " + hex(s.characteristics) + ", expected " + hex(chars[i]));
    if (s.virtual_address != s.pointer_to_raw_data) c.fault(n + ": RVA and file offset differ");
    if (s.pointer_to_relocations || s.pointer_to_line_numbers || s.number_of_relocations ||
        s.number_of_line_numbers)
      c.fault(n + ": carries relocations or line numbers");
  }
  const uint32_t fixed_rva[3] = {section_setup_rva, section_compat_rva, image_pm_file_offset};
  for (int i = 0; i < 3; i++) {
    const pe::section_header& s = h.sections[i];
    std::string n = std::string("section[") + std::to_string(i) + "]";
    uint32_t next = i < 2 ? fixed_rva[i + 1] : data.virtual_address;
    if (s.virtual_address != fixed_rva[i]) c.fault(n + ".virtual_address: " + hex(s.virtual_address));
    if (s.virtual_size != next - fixed_rva[i] || s.size_of_raw_data != s.virtual_size)
      c.fault(n + ".virtual_size: " + hex(s.virtual_size) + " does not reach the next section");
  }
  uint64_t data_end_file = uint64_t(data.pointer_to_raw_data) + data.size_of_raw_data;
  if (data_end_file != f.size()) c.fault("section[3].size_of_raw_data: the .data section does not end the file");
  if (h.optional.size_of_image != uint64_t(data.virtual_address) + data.virtual_size)
    c.fault("optional.size_of_image: " + hex(h.optional.size_of_image) + " does not end with the .data section");
  if (h.optional.size_of_code != text.virtual_size) c.fault("optional.size_of_code: not the .text size");
  if (h.optional.size_of_initialized_data != data.virtual_size)
    c.fault("optional.size_of_initialized_data: not the .data size");
  uint32_t ep = h.optional.address_of_entry_point;
  if (ep < text.virtual_address || ep >= text.virtual_address + text.virtual_size)
    c.fault("optional.address_of_entry_point: " + hex(ep) + " lies outside .text");
  for (uint32_t i = image_pe_headers_end; i < image_header_offset; i++)
    if (f[i] != 0xff) {
      c.fault("fill: byte " + hex(i) + " is " + hex(f[i]) + ", expected 0xff");
      break;
    }

  // The boot protocol header.
  boot_protocol_header want = boot_protocol_header_fixed(), got;
  std::memcpy(&got, f.data() + image_header_offset, sizeof got);
  auto hoff = [](const void* field, const void* base) {
    return uint64_t(static_cast<const uint8_t*>(field) - static_cast<const uint8_t*>(base)) + image_header_offset;
  };
#define HDR_EXPECT(field) c.expect<decltype(want.field)>("header." #field, hoff(&want.field, &want), want.field)
  HDR_EXPECT(root_mount_readonly);
  HDR_EXPECT(legacy_memory_word);
  HDR_EXPECT(video_mode_request);
  HDR_EXPECT(root_volume_id);
  HDR_EXPECT(boot_sector_signature);
  c.expect<uint16_t>("header.setup_jump", hoff(&want.setup_jump, &want),
                     uint16_t(want.setup_jump[0] | (want.setup_jump[1] << 8)));
  c.expect<uint32_t>("header.header_magic", hoff(&want.header_magic, &want), header_magic_value);
  HDR_EXPECT(protocol_version);
  HDR_EXPECT(real_mode_switch_hook);
  HDR_EXPECT(legacy_load_segment);
  HDR_EXPECT(loader_id);
  HDR_EXPECT(load_flag_bits);
  HDR_EXPECT(setup_move_bytes);
  HDR_EXPECT(entry32_address);
  HDR_EXPECT(initrd_address_low);
  HDR_EXPECT(initrd_size_low);
  HDR_EXPECT(legacy_bootsect_hook);
  HDR_EXPECT(setup_heap_limit);
  HDR_EXPECT(loader_version_ext);
  HDR_EXPECT(loader_id_ext);
  HDR_EXPECT(cmdline_address_low);
  HDR_EXPECT(initrd_address_limit);
  HDR_EXPECT(load_alignment);
  HDR_EXPECT(relocatable_image);
  HDR_EXPECT(alignment_floor_log2);
  HDR_EXPECT(ext_load_flag_bits);
  HDR_EXPECT(cmdline_limit);
  HDR_EXPECT(platform_kind);
  HDR_EXPECT(platform_data);
  HDR_EXPECT(boot_data_list);
  HDR_EXPECT(preferred_load_address);
  c.expect<uint8_t>("header.setup_sector_count", image_header_offset, image_setup_sectors);
  c.expect<uint16_t>("header.version_text_offset", hoff(&want.version_text_offset, &want),
                     version_text_offset_value);
  if (uint64_t(got.protected_image_paras) * 16 + image_pm_file_offset != f.size())
    c.fault("header.protected_image_paras: " + hex(got.protected_image_paras) + " x 16 + 0x5000 is not the file size " +
            hex(f.size()));
  uint64_t pm_size = f.size() - image_pm_file_offset;
  uint64_t mem_size = uint64_t(h.optional.size_of_image) - image_pm_file_offset;
  if (got.working_size < mem_size || got.working_size % page)
    c.fault("header.working_size: " + hex(got.working_size) + " is smaller than the image or not page-aligned");

  // .compat record.
  compat_entry_record compat;
  std::memcpy(&compat, f.data() + image_compat_offset, sizeof compat);
  if (compat.entry_kind != compat_entry_kind_ia32) c.fault("compat.entry_kind: " + hex(compat.entry_kind));
  if (compat.record_size != sizeof(compat_entry_record)) c.fault("compat.record_size: " + hex(compat.record_size));
  if (compat.machine_type != pe::machine_i386) c.fault("compat.machine_type: " + hex(compat.machine_type));
  if (compat.entry_rva < text.virtual_address || compat.entry_rva >= text.virtual_address + text.virtual_size)
    c.fault("compat.entry_rva: " + hex(compat.entry_rva) + " lies outside .text");
  for (uint32_t i = image_compat_offset + sizeof compat; i < image_setup_rodata_offset; i++)
    if (f[i]) {
      c.fault("compat: byte " + hex(i) + " after the record is not 0");
      break;
    }

  // The payload and its framing.
  uint64_t ps = got.payload_start, pb = got.payload_bytes;
  if (ps + pb > pm_size || pb < 8) {
    c.fault("header.payload_start/payload_bytes: the payload does not lie inside the protected-mode image");
  } else {
    const uint8_t* frame = f.data() + image_pm_file_offset + ps;
    if (get<uint32_t>(f, image_pm_file_offset + ps) != zstd_frame_magic)
      c.fault("payload: no zstd frame magic at payload_start + 0x5000");
    else if (frame_size(frame, pb - 4) != pb - 4)
      c.fault("payload: not one zstd frame followed by a 4-byte size (header.payload_bytes wrong)");
    uint32_t trailer = get<uint32_t>(f, image_pm_file_offset + ps + pb - 4);
    uint64_t info_file = image_pm_file_offset + uint64_t(got.image_info_offset);
    if (info_file >= 8 && info_file + sizeof(image_info_record) <= f.size()) {
      c.expect<uint32_t>("compressed_payload_size", info_file - 8, uint32_t(pb));
      c.expect<uint32_t>("payload.trailer (decompressed_payload_size)", info_file - 4, trailer);
      if (trailer == 0) c.fault("decompressed_payload_size: 0");
    }
    if (decoded_size) {
      uint64_t d = decoded_size(frame, pb - 4);
      if (d == UINT64_MAX) c.fault("payload: the zstd frame does not decode");
      else if (d != trailer) c.fault("payload.trailer: " + hex(trailer) + ", the frame decodes to " + hex(d));
    }
  }

  // image_info_record.
  uint64_t info_file = image_pm_file_offset + uint64_t(got.image_info_offset);
  if (info_file + sizeof(image_info_record) > f.size()) {
    c.fault("header.image_info_offset: " + hex(got.image_info_offset) + " lies outside the file");
  } else {
    c.expect<uint32_t>("image_info.info_magic", info_file, 0x76526f4e);  // "NoRv"
    c.expect<uint32_t>("image_info.fixed_size", info_file + 4, sizeof(image_info_record));
    c.expect<uint32_t>("image_info.total_size", info_file + 8, sizeof(image_info_record));
    c.expect<uint32_t>("image_info.max_boot_data_kind", info_file + 12, image_info_max_boot_data_kind);
  }

  // The 64-bit hand-off jump, 0x200 after the 32-bit hand-off entry.
  uint64_t jump = image_pm_file_offset + uint64_t(got.efi_handoff_offset) + 0x200;
  uint64_t target = 0;
  if (jump + 5 > f.size()) c.fault("header.efi_handoff_offset: the 64-bit hand-off jump lies outside the file");
  else if (f[jump] == 0xe9) target = jump + 5 + int64_t(get<int32_t>(f, jump + 1));
  else if (f[jump] == 0xeb) target = jump + 2 + int8_t(f[jump + 1]);
  else c.fault("header.efi_handoff_offset: no jump at efi_handoff_offset + 0x200");
  if (target && (target < image_pm_file_offset || target >= image_pm_file_offset + text.virtual_size))
    c.fault("header.efi_handoff_offset: the 64-bit hand-off jump leaves .text");
}
