/*
 * Serves file and device-path protocols out of plain tables that a test fills in. Each installer
 * describes its function slots in a sim_efi_record, has the firmware lay it out and installs the
 * resulting address on a handle. Opening a volume or a file builds another interface, whose
 * address is the key into by_iface: Read and GetInfo find their state there, and Close erases it.
 * The handlers capture the firmware and the test's object by reference, so neither may move while
 * calls can still arrive.
 */
#include "tests/sim/sim_efi_files.h"

#include <algorithm>
#include <cstring>

namespace {

std::u16string read_units(uint64_t address) {
  std::u16string s;
  if (!address) return s;
  for (const auto* p = reinterpret_cast<const char16_t*>(uintptr_t(address)); *p; ++p) s.push_back(*p);
  return s;
}

bool is_guid(uint64_t address, const efi_guid& g) {
  return address && std::memcmp(reinterpret_cast<const void*>(uintptr_t(address)), &g, sizeof g) == 0;
}

uint64_t build_file(sim_efi_firmware& fw, sim_efi_volume& v, const std::u16string& name);

sim_efi_handler open_handler(sim_efi_firmware& fw, sim_efi_volume& v) {
  return [&fw, &v](sim_efi_call& c) -> efi_status {
    // The root and a file handle are both accepted, and the name is looked up from the root
    // whichever it is.
    if (!v.by_iface.count(c[0])) {
      v.faults.push_back("Open on a closed handle");
      return EFI_INVALID_PARAMETER;
    }
    std::u16string given = read_units(c[2]);
    // Logged before the mode check and the lookup, so refused and missing names are listed too.
    v.opened.push_back(given);
    if (c[3] != efi_file_mode_read || c[4] != 0) {
      v.faults.push_back("Open with mode " + std::to_string(c[3]) + " attributes " + std::to_string(c[4]));
      return EFI_INVALID_PARAMETER;
    }
    std::u16string name = given;
    // Strips leading backslashes only. A name without any other character gives npos and becomes
    // empty, which ends in EFI_NOT_FOUND unless an alias maps the empty name.
    name.erase(0, name.find_first_not_of(u'\\') == std::u16string::npos ? name.size()
                                                                          : name.find_first_not_of(u'\\'));
    // One step only: an alias that maps to another alias is not followed. From here on the long
    // name is used, also for read_hook and reported_size.
    if (auto a = v.aliases.find(name); a != v.aliases.end()) name = a->second;
    if (name.empty() || !v.files.count(name)) return EFI_NOT_FOUND;
    uint64_t file = build_file(fw, v, name);
    v.files_opened++;
    c.put_word(1, file);
    return EFI_SUCCESS;
  };
}

// An empty name builds the root directory. The position and read count belong to the interface,
// not to the name, so two opens of one file advance separately.
uint64_t build_file(sim_efi_firmware& fw, sim_efi_volume& v, const std::u16string& name) {
  auto close = [&v](sim_efi_call& c) -> efi_status {
    // erase returns how many entries went, so 0 means the handle was never opened or is already
    // closed.
    if (!v.by_iface.erase(c[0])) {
      v.faults.push_back("Close of a handle not open");
      return EFI_INVALID_PARAMETER;
    }
    v.open_handles.erase(c[0]);
    return EFI_SUCCESS;
  };
  auto read = [&v](sim_efi_call& c) -> efi_status {
    auto it = v.by_iface.find(c[0]);
    // The root has an entry too, with an empty name, so reading the directory counts as a fault.
    if (it == v.by_iface.end() || it->second.name.empty()) {
      v.faults.push_back("Read of a handle that is no open file");
      return EFI_INVALID_PARAMETER;
    }
    auto& f = it->second;
    const sim_bytes& data = v.files.at(f.name);
    const uint64_t asked = c.get_word(1);
    v.read_requests.push_back(asked);
    // With 10 bytes of data, position 8 and 4 asked, this gives min(4, 10 - 8) = 2. The inner min
    // keeps the subtraction from wrapping if the position is past the end. At the end, got is 0
    // and the call still succeeds.
    uint64_t got = std::min<uint64_t>(asked, data.size() - std::min<uint64_t>(f.position, data.size()));
    if (v.read_limit) got = std::min(got, v.read_limit);
    f.reads++;
    if (v.read_hook) {
      // An answer from the hook leaves the position unmoved. Without one, a changed got is what
      // gets copied below, so it must fit both the remaining data and the caller's buffer.
      if (auto s = v.read_hook(f.name, f.reads, got)) {
        c.put_word(1, got);
        return *s;
      }
    }
    if (got) std::memcpy(c.ptr(2), data.data() + f.position, got);
    f.position += got;
    c.put_word(1, got);
    return EFI_SUCCESS;
  };
  auto get_info = [&v](sim_efi_call& c) -> efi_status {
    auto it = v.by_iface.find(c[0]);
    if (it == v.by_iface.end()) {
      v.faults.push_back("GetInfo of a handle not open");
      return EFI_INVALID_PARAMETER;
    }
    if (!is_guid(c[1], efi_file_info_guid)) return EFI_UNSUPPORTED;
    const std::u16string& name = it->second.name;
    // The part after the last backslash, or the whole name if there is none; the root's is empty.
    // A leaf of 5 units needs the name offset plus 2 * (5 + 1) = 12 bytes.
    std::u16string leaf = name.substr(name.rfind(u'\\') == std::u16string::npos ? 0 : name.rfind(u'\\') + 1);
    const uint64_t need = efi_file_info_name_offset + 2 * (leaf.size() + 1);
    const uint64_t have = c.get_word(2);
    // Written before the size check, so a caller with a short buffer learns what to allocate.
    c.put_word(2, need);
    if (have < need) return EFI_BUFFER_TOO_SMALL;
    efi_file_info info{};
    info.size = need;
    if (name.empty()) {
      info.attribute = efi_file_directory;
    } else {
      auto r = v.reported_size.find(name);
      // The override changes only what is reported; Read still goes by the real contents.
      info.file_size = r != v.reported_size.end() ? r->second : v.files.at(name).size();
      // Rounds up to whole 512-byte blocks: 513 becomes 1024, 512 stays 512.
      info.physical_size = (info.file_size + 511) / 512 * 512;
    }
    auto* out = c.ptr<uint8_t>(3);
    std::memcpy(out, &info, sizeof info);
    std::memcpy(out + efi_file_info_name_offset, leaf.c_str(), 2 * (leaf.size() + 1));
    return EFI_SUCCESS;
  };

  // Fields are laid out in the order given, so unfilled slots must stay: without Delete, Read
  // would land in its place.
  sim_efi_record r;
  r.u64(0x00010000)
      .fn("File.Open", "popuu", open_handler(fw, v))
      .fn("File.Close", "p", close)
      .fn("File.Delete", "p")
      .fn("File.Read", "pop", read)
      .fn("File.Write", "pop")
      .fn("File.GetPosition", "pp")
      .fn("File.SetPosition", "pu")
      .fn("File.GetInfo", "ppop", get_info)
      .fn("File.SetInfo", "ppwp")
      .fn("File.Flush", "p");
  const uint64_t iface = fw.build(r);
  v.by_iface[iface] = {name, 0, 0};
  v.open_handles.insert(iface);
  return iface;
}

}  // namespace

sim_bytes sim_dp_node(uint8_t type, uint8_t subtype, const sim_bytes& payload) {
  // The length counts the 4 header bytes and is stored low byte first: a 300-byte payload gives
  // 304, stored as 0x30, 0x01. Payloads over 65531 bytes do not fit the 16 bits.
  const size_t length = 4 + payload.size();
  sim_bytes n{type, subtype, uint8_t(length), uint8_t(length >> 8)};
  n.insert(n.end(), payload.begin(), payload.end());
  return n;
}

sim_bytes sim_dp_end() { return sim_dp_node(efi_dp_type_end, efi_dp_end_entire, {}); }

sim_bytes sim_dp_file_path(const std::u16string& name) {
  sim_bytes b;
  for (char16_t u : name) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return sim_dp_node(efi_dp_type_media, efi_dp_media_file_path, b);
}

sim_bytes sim_dp_hardware_vendor(uint8_t tag) {
  constexpr uint8_t hardware_path = 0x01, vendor = 0x04;
  // Parentheses matter: 16 copies of tag, where braces would make a two-byte vector.
  return sim_dp_node(hardware_path, vendor, sim_bytes(16, tag));
}

sim_bytes operator+(sim_bytes a, const sim_bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void sim_install_volume(sim_efi_firmware& fw, sim_efi_volume& v, const sim_bytes& device_path, uint64_t handle) {
  sim_efi_record r;
  r.u64(0x00010000).fn("SimpleFileSystem.OpenVolume", "po", [&fw, &v](sim_efi_call& c) -> efi_status {
    if (v.open_volume_status != EFI_SUCCESS) return v.open_volume_status;
    v.volumes_opened++;
    c.put_word(1, build_file(fw, v, u""));
    return EFI_SUCCESS;
  });
  v.fs_iface = fw.build(r);
  v.handle = fw.install_protocol(efi_simple_file_system_protocol_guid, v.fs_iface, handle);
  // An empty path leaves alone any path the handle already has.
  if (!device_path.empty()) fw.device_paths[v.handle] = device_path;
}

void sim_install_load_file2(sim_efi_firmware& fw, sim_load_file2& p, const sim_bytes& device_path) {
  sim_efi_record r;
  r.fn("LoadFile2.LoadFile", "ppwop", [&p](sim_efi_call& c) -> efi_status {
    // Read before the size is overwritten below, since both use the same variable.
    const uint64_t have = c.get_word(3);
    p.calls.push_back({c[1], c[2], have, c[4]});
    c.put_word(3, p.data.size());
    if (!c[4] || have < p.data.size()) return EFI_BUFFER_TOO_SMALL;
    if (!p.data.empty()) std::memcpy(c.ptr(4), p.data.data(), p.data.size());
    return EFI_SUCCESS;
  });
  p.iface = fw.build(r);
  p.handle = fw.install_protocol(efi_load_file2_protocol_guid, p.iface);
  fw.device_paths[p.handle] = device_path;
}

void sim_install_device_path_from_text(sim_efi_firmware& fw, sim_device_path_from_text& p) {
  sim_efi_record r;
  r.fn("DevicePathFromText.ConvertTextToDeviceNode", "p")
      .fn("DevicePathFromText.ConvertTextToDevicePath", "p", [&fw, &p](sim_efi_call& c) -> efi_status {
        std::u16string text = read_units(c[0]);
        p.texts.push_back(text);
        auto it = p.paths.find(text);
        // The result is a pointer, so 0 here means NULL, not success; a failed pool allocation
        // answers the same.
        if (it == p.paths.end()) return 0;
        uint64_t copy = 0;
        if (fw.allocate_pool(efi_boot_services_data, it->second.size(), copy) != EFI_SUCCESS) return 0;
        fw.tag(copy, "devpath");
        std::memcpy(reinterpret_cast<void*>(uintptr_t(copy)), it->second.data(), it->second.size());
        return copy;  // a pointer, not a status
      });
  p.iface = fw.build(r);
  fw.install_protocol(efi_device_path_from_text_protocol_guid, p.iface);
}
