// Simulated file access for the simulated firmware: a volume (SIMPLE_FILE_SYSTEM
// and FILE protocols over a table of files), a LOAD_FILE2 provider on a device
// path, DEVICE_PATH_FROM_TEXT over a table of texts, and device-path builders.
// Every record here must outlive the firmware's use of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/sim_efi.h"

using sim_bytes = std::vector<uint8_t>;

// Device-path nodes ({type, subtype, u16 length}, then the payload).
sim_bytes sim_dp_node(uint8_t type, uint8_t subtype, const sim_bytes& payload);
sim_bytes sim_dp_end();
// A media file-path node: the name in UTF-16 with its terminator.
sim_bytes sim_dp_file_path(const std::u16string& name);
// A hardware vendor node whose GUID bytes are all `tag`: a distinct volume path.
sim_bytes sim_dp_hardware_vendor(uint8_t tag);
sim_bytes operator+(sim_bytes a, const sim_bytes& b);

struct sim_efi_volume {
  // Paths from the root with '\' between names and no leading '\'.
  std::map<std::u16string, sim_bytes> files;
  // FileSize reported instead of the contents' length (a damaged volume).
  std::map<std::u16string, uint64_t> reported_size;
  // Short names that open the file of the long name they map to.
  std::map<std::u16string, std::u16string> aliases;
  efi_status open_volume_status = EFI_SUCCESS;
  uint64_t read_limit = 0;  // most bytes one Read hands back (0: all asked)
  // Runs on every Read of a file before it is served (n: the number of the
  // Read on that file, from 1); a value answers the call with `got` reported
  // and nothing copied.
  std::function<std::optional<efi_status>(const std::u16string& name, unsigned n, uint64_t& got)> read_hook;

  uint64_t handle = 0, fs_iface = 0;
  // What the code did.
  std::vector<std::u16string> opened;      // names handed to Open, as given
  std::vector<uint64_t> read_requests;     // bytes asked by each Read
  unsigned volumes_opened = 0, files_opened = 0;
  std::set<uint64_t> open_handles;         // roots and files not closed yet
  std::vector<std::string> faults;         // misuse seen (double close, wrong mode...)

  struct open_file {
    std::u16string name;  // empty for the root
    uint64_t position = 0;
    unsigned reads = 0;
  };
  std::map<uint64_t, open_file> by_iface;
};

// Builds the volume's SIMPLE_FILE_SYSTEM and installs it on `handle` (0: a
// new handle) with `device_path` as the handle's path when not empty.
void sim_install_volume(sim_efi_firmware& fw, sim_efi_volume& v, const sim_bytes& device_path = {},
                        uint64_t handle = 0);

struct sim_load_file2 {
  sim_bytes data;
  uint64_t iface = 0, handle = 0;
  struct call {
    uint64_t path, boot_policy, size_in, buffer;
  };
  std::vector<call> calls;
};

// Installs a LOAD_FILE2 provider ("LoadFile2.LoadFile") on a new handle whose
// device path is `device_path`. It answers like firmware: the size with
// EFI_BUFFER_TOO_SMALL while the buffer is missing or short, else the data.
void sim_install_load_file2(sim_efi_firmware& fw, sim_load_file2& p, const sim_bytes& device_path);

struct sim_device_path_from_text {
  std::map<std::u16string, sim_bytes> paths;  // text -> whole path (End included)
  std::vector<std::u16string> texts;           // every text converted
  uint64_t iface = 0;
};

// Installs DEVICE_PATH_FROM_TEXT: ConvertTextToDevicePath answers a pool copy
// (tag "devpath") of the path of a known text, NULL for any other.
void sim_install_device_path_from_text(sim_efi_firmware& fw, sim_device_path_from_text& p);
