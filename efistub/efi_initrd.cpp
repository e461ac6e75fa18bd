#include "efistub/efi_initrd.h"

#include "base/mem_helpers.h"
#include "efistub/efi_load_options.h"
#include "efistub/efi_measure.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_options.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_tables.h"
#include "image/efi_records.h"

const uint8_t initrd_media_device_path[initrd_media_device_path_bytes] = {
    efi_dp_type_media, efi_dp_media_vendor, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    efi_dp_type_end, efi_dp_end_entire, 4, 0};

uint64_t efi_devpath_from_text_ptr;

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);
constexpr uint64_t page_mask = efi_page_bytes - 1;

// The word that names a file in the load options, without a terminator.
constexpr uint16_t initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
constexpr uint32_t initrd_option_bytes = sizeof initrd_option;
static_assert(initrd_option_bytes == 14);

// Longest name taken from the options; one unit stays for the terminator.
constexpr uint32_t name_unit_limit = efi_initrd_name_units - 1;
// A file-path node's name, its own terminator included, may fill the field.
constexpr uint32_t node_name_byte_limit = 2 * efi_initrd_name_units;

constexpr size_t device_handle_off64 = offsetof(efi_loaded_image64, device_handle);
constexpr size_t device_handle_off32 = offsetof(efi_loaded_image32, device_handle);

template <typename T = uint8_t>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(uintptr_t(address));
}

// 0 stays 0; the caller keeps n from wrapping.
uint64_t page_round(uint64_t n) { return n ? ((n - 1) | page_mask) + 1 : 0; }

// Options may start at any byte.
uint16_t unit_at(const uint8_t* text, uint32_t i) { return uint16_t(text[2 * i] | text[2 * i + 1] << 8); }

// A function that returns a pointer: in mixed mode the call layer widened
// its 32 bits as if they were a status.
uint64_t returned_address(efi_status r) { return efi_firmware_is_64bit ? r : efi_status_narrow(r); }

efi_status failed(efi_status status) {
  efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

void free_pool(uint64_t address) { efi_bs_call(efi_bs_free_pool, efi_word(address)); }

// --- EFI_FILE_PROTOCOL and EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (a u64 revision first) ---
#define FILE_MEMBER(file, name) efi_field(file, offsetof(efi_file64, name), offsetof(efi_file32, name))

void file_close(uint64_t file) { efi_call_fn(FILE_MEMBER(file, close), efi_word(file)); }

efi_status open_volume(uint64_t fs, uint64_t* root) {
  *root = 0;
  const uint64_t fn = efi_field(fs, offsetof(efi_simple_file_system64, open_volume),
                                offsetof(efi_simple_file_system32, open_volume));
  const efi_status s = efi_call_fn(fn, efi_word(fs), efi_out(root));
  if (s != EFI_SUCCESS) efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to open volume\n");
  return s;
}

efi_status open_image_volume(uint64_t loaded_image, uint64_t* root) {
  uint64_t fs = 0;
  const uint64_t device = efi_field(loaded_image, device_handle_off64, device_handle_off32);
  const efi_status s = efi_bs_call(efi_bs_handle_protocol, efi_word(device),
                                   efi_ptr(&efi_simple_file_system_protocol_guid), efi_out(&fs));
  if (s != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to handle fs_proto\n");
    return s;
  }
  return open_volume(fs, root);
}

enum class volume_route : uint8_t { opened, image_volume, failed };

// The name as a device-path text: the volume it names, with the name
// replaced by the path of its file-path node. Falls back to the image's
// volume wherever the firmware cannot resolve the text.
volume_route open_named_volume(efi_initrd_name_record* record, uint64_t* root, efi_status* status) {
  if (efi_devpath_from_text_ptr == 0) {
    const uint64_t iface = efi_locate_protocol(efi_device_path_from_text_protocol_guid);
    if (iface == 0) return volume_route::image_volume;
    efi_devpath_from_text_ptr = iface;
  }
  // ConvertTextToDevicePath takes the text alone (no interface argument).
  const uint64_t convert = efi_member(efi_devpath_from_text_ptr, efi_dp_text_to_path);
  const uint64_t path = returned_address(efi_call_fn(convert, efi_ptr(record->file_name)));
  if (path == 0) return volume_route::image_volume;

  uint64_t remaining = path, handle = 0, fs = 0;
  efi_status s = efi_bs_call(efi_bs_locate_device_path, efi_ptr(&efi_simple_file_system_protocol_guid),
                             efi_out(&remaining), efi_out(&handle));
  if (s == EFI_SUCCESS)
    s = efi_bs_call(efi_bs_handle_protocol, efi_word(handle), efi_ptr(&efi_simple_file_system_protocol_guid),
                    efi_out(&fs));
  if (s != EFI_SUCCESS) {
    free_pool(path);
    return volume_route::image_volume;
  }

  const uint8_t* node = at(remaining);
  if (node[0] != efi_dp_type_media || node[1] != efi_dp_media_file_path) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Unexpected device path node type: (%x, %x)\n", node[0], node[1]);
    free_pool(path);
    *status = EFI_LOAD_ERROR;
    return volume_route::failed;
  }
  // The node's name replaces ours only when it is whole units and ends
  // within the field: with its own terminator, or with room for ours.
  const uint32_t length = uint32_t(node[2] | node[3] << 8);
  const uint32_t name_bytes = length - sizeof(efi_device_path_node);
  const uint32_t units = name_bytes / 2;
  bool fits = length >= sizeof(efi_device_path_node) && name_bytes % 2 == 0 && name_bytes <= node_name_byte_limit;
  if (fits) {
    mem_copy(record->file_name, node + sizeof(efi_device_path_node), name_bytes);
    if (units < efi_initrd_name_units) record->file_name[units] = 0;
    else fits = record->file_name[units - 1] == 0;
  }
  free_pool(path);
  if (!fits) {
    *status = EFI_LOAD_ERROR;
    return volume_route::failed;
  }

  s = open_volume(fs, root);
  if (s == EFI_SUCCESS) return volume_route::opened;
  if (s == EFI_UNSUPPORTED || s == EFI_NOT_FOUND) return volume_route::image_volume;
  *status = s;
  return volume_route::failed;
}

// The block loaded so far and the size its pages were allocated for, which
// every release uses.
struct file_block {
  uint64_t base = 0;
  uint64_t allocated = 0;
  uint64_t total = 0;

  efi_status drop(efi_status status) {
    efi_release_pages(allocated, base);
    return status;
  }
};

// Makes room for `extra` more bytes behind the total, moving the block when
// it needs more pages.
efi_status grow_block(file_block& block, uint64_t extra, uint64_t soft_limit, uint64_t hard_limit) {
  // A total past the hard limit cannot be placed, and must not wrap.
  const uint64_t cap = hard_limit < all_ones - page_mask ? hard_limit : all_ones - page_mask;
  if (extra > cap - block.total) return EFI_OUT_OF_RESOURCES;
  const uint64_t new_total = block.total + extra;
  if (page_round(new_total) <= page_round(block.total)) return EFI_SUCCESS;

  uint64_t fresh = 0;
  efi_status s;
  if (soft_limit < hard_limit) {
    s = efi_alloc_pages_below(new_total, &fresh, soft_limit);
    if (s == EFI_OUT_OF_RESOURCES) s = efi_alloc_pages_below(new_total, &fresh, hard_limit);
  } else {
    s = efi_alloc_pages_below(new_total, &fresh, hard_limit);
  }
  if (s != EFI_SUCCESS) return s;
  if (block.total) mem_copy(at(fresh), at(block.base), block.total);
  efi_release_pages(block.allocated, block.base);
  block.base = fresh;
  block.allocated = new_total;
  return EFI_SUCCESS;
}

// Reads the whole file behind the bytes already in the block.
efi_status read_file(uint64_t file, uint8_t* destination, uint64_t bytes) {
  const uint64_t chunk = efi_opt_nochunk ? all_ones : efi_initrd_read_chunk;
  while (bytes) {
    const uint64_t asked = bytes < chunk ? bytes : chunk;
    uint64_t got = asked;
    efi_status s = efi_call_fn(FILE_MEMBER(file, read), efi_word(file), efi_out(&got), efi_ptr(destination));
    // Nothing (or more than asked) before the end would never finish.
    if (s == EFI_SUCCESS && (got == 0 || got > asked)) s = EFI_LOAD_ERROR;
    if (s != EFI_SUCCESS) return s;
    destination += got;
    bytes -= got;
  }
  return EFI_SUCCESS;
}

}  // namespace

efi_status efi_load_files_from_cmdline(uint64_t loaded_image, const uint16_t* option, uint32_t option_bytes,
                                       uint64_t soft_limit, uint64_t hard_limit, uint64_t* base,
                                       uint64_t* size) {
  if (base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  uint64_t options = 0;
  uint32_t options_size = 0;
  efi_loaded_image_options(loaded_image, &options, &options_size);
  efi_unwrap_load_option(&options, &options_size);
  const uint8_t* text = at(options);
  const uint32_t count = text ? options_size / 2 : 0;
  const uint32_t option_units = option_bytes / 2;

  file_block block;
  efi_initrd_name_record record;
  uint32_t next = 0;  // first unit not yet consumed
  for (;;) {
    // The option may stand anywhere, even inside another word.
    const uint32_t left = count - next;
    uint32_t k = 0;
    while (k + option_units < left && bytes_differ(text + 2 * (next + k), option, 2 * option_units)) k++;
    if (k + option_units >= left) break;

    uint32_t i = next + k + option_units;
    while (i < count && (unit_at(text, i) == '/' || unit_at(text, i) == '\\')) i++;
    uint32_t units = 0;
    while (i < count && units < name_unit_limit) {
      const uint16_t u = unit_at(text, i++);
      if (u == 0 || u == '\n' || u == ' ') break;
      record.file_name[units++] = u;
    }
    record.file_name[units] = 0;
    next = i;

    uint64_t root = 0;
    efi_status s = EFI_SUCCESS;
    volume_route route = open_named_volume(&record, &root, &s);
    if (route == volume_route::image_volume) {
      s = open_image_volume(loaded_image, &root);
      route = s == EFI_SUCCESS ? volume_route::opened : volume_route::failed;
    }
    if (route == volume_route::failed) return block.drop(s);

    for (uint32_t j = 0; j < efi_initrd_name_units && record.file_name[j]; j++)
      if (record.file_name[j] == '/') record.file_name[j] = '\\';
    uint64_t file = 0;
    s = efi_call_fn(FILE_MEMBER(root, open), efi_word(root), efi_out(&file), efi_ptr(record.file_name),
                    efi_u64(efi_file_mode_read), efi_u64(0));
    if (s != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to open file: %ls\n", record.file_name);
      file_close(root);
      return block.drop(s);
    }
    uint64_t info_size = sizeof record;
    s = efi_call_fn(FILE_MEMBER(file, get_info), efi_word(file), efi_ptr(&efi_file_info_guid), efi_out(&info_size),
                    efi_ptr(&record));
    if (s != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to get file info\n");
      file_close(file);
      file_close(root);
      return block.drop(s);
    }

    const uint64_t file_size = record.info.file_size;
    s = grow_block(block, file_size, soft_limit, hard_limit);
    if (s != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to allocate memory for files\n");
      file_close(file);
      file_close(root);
      return block.drop(s);
    }
    s = read_file(file, at(block.base + block.total), file_size);
    file_close(file);
    file_close(root);
    if (s != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to read file\n");
      return block.drop(s);
    }
    block.total += file_size;
  }

  *base = block.base;
  *size = block.total;
  return block.total ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status efi_obtain_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                             efi_initrd_location_table** table) {
  if (efi_opt_noinitrd) return EFI_SUCCESS;

  uint64_t base = 0, size = 0;
  uint64_t allocated = 0;  // what the pages were allocated for: every release uses it

  uint64_t path = uint64_t(uintptr_t(initrd_media_device_path)), handle = 0, provider = 0;
  efi_status s = efi_bs_call(efi_bs_locate_device_path, efi_ptr(&efi_load_file2_protocol_guid), efi_out(&path),
                             efi_out(&handle));
  if (s == EFI_SUCCESS)
    s = efi_bs_call(efi_bs_handle_protocol, efi_word(handle), efi_ptr(&efi_load_file2_protocol_guid),
                    efi_out(&provider));
  if (s == EFI_SUCCESS) {
    uint64_t probe = 0;
    s = efi_protocol_call(provider, efi_load_file2_load_file, efi_word(path), efi_word(0), efi_out(&probe),
                          efi_word(0));
    if (s != EFI_BUFFER_TOO_SMALL) return failed(EFI_LOAD_ERROR);
    // A provider with nothing to give: no initial RAM disk.
    if (probe == 0) return EFI_SUCCESS;
    s = efi_alloc_pages_below(probe, &base, hard_limit);
    if (s == EFI_SUCCESS) {
      allocated = size = probe;
      s = efi_protocol_call(provider, efi_load_file2_load_file, efi_word(path), efi_word(0), efi_out(&size),
                            efi_word(base));
      // A size beyond what was allocated would describe memory not ours.
      if (s != EFI_SUCCESS || size > allocated) {
        efi_release_pages(allocated, base);
        return failed(EFI_LOAD_ERROR);
      }
      efi_log_printf(EFI_LOG_MARK "6Loaded initrd from NORVO_EFI_INITRD_MEDIA_GUID device path\n");
    }
  }

  if (s == EFI_NOT_FOUND) {
    if (loaded_image == 0) return EFI_SUCCESS;
    s = efi_load_files_from_cmdline(loaded_image, initrd_option, initrd_option_bytes, soft_limit, hard_limit,
                                    &base, &size);
    if (s == EFI_UNSUPPORTED || s == EFI_NOT_READY) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return failed(s);
    // The files' block spans exactly the pages of its total.
    allocated = size;
    efi_log_printf(EFI_LOG_MARK "6Loaded initrd from command line option\n");
  } else if (s != EFI_SUCCESS) {
    return failed(s);
  }

  if (size && efi_measure_region(base, size, measured_event_initrd) == EFI_SUCCESS)
    efi_log_printf(EFI_LOG_MARK "6Measured initrd data into PCR 9\n");

  uint64_t table_address = 0;
  s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(sizeof(efi_initrd_location_table)),
                  efi_out(&table_address));
  if (s == EFI_SUCCESS) {
    auto* t = at<efi_initrd_location_table>(table_address);
    t->initrd_base = base;
    t->initrd_size = size;
    s = efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&efi_initrd_media_guid), efi_word(table_address));
    if (s != EFI_SUCCESS) free_pool(table_address);
  }
  if (s != EFI_SUCCESS) {
    efi_release_pages(allocated, base);
    return failed(s);
  }
  if (table) *table = at<efi_initrd_location_table>(table_address);
  return EFI_SUCCESS;
}
