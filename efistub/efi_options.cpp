#include "efistub/efi_options.h"

#include "base/cmdline.h"
#include "base/mem_helpers.h"
#include "image/efi_records.h"
#include "efistub/efi_video_option.h"
#include "efistub/efi_printer.h"

uint8_t efi_opt_nokaslr;
uint8_t efi_opt_noinitrd;
uint8_t efi_opt_no5lvl;
int32_t efi_opt_mem_encrypt;
uint8_t efi_opt_nochunk;
uint8_t efi_opt_disable_early_pci_dma;

namespace {

constexpr int32_t quiet_threshold = 1;
constexpr int32_t debug_threshold = 10;

bool is(const char* param, const char* word) { return text_compare(param, word) == 0; }

void take_efi_items(const char* list) {
  efi_opt_nochunk = list_has_item(list, "nochunk");
  efi_opt_nosoftreserve = list_has_item(list, "nosoftreserve");
  if (list_has_item(list, "disable_early_pci_dma")) efi_opt_disable_early_pci_dma = 1;
  if (list_has_item(list, "no_disable_early_pci_dma")) efi_opt_disable_early_pci_dma = 0;
  if (list_has_item(list, "debug")) efi_print_threshold = debug_threshold;
}

// Reads the words of `line`, splitting them in place.
void parse_options(char* line) {
  char* cursor = first_non_space(line);
  while (*cursor) {
    char* param;
    char* value;
    cursor = cmdline_take_param(cursor, &param, &value);
    if (value == nullptr && is(param, "--")) return;
    if (is(param, "nokaslr")) {
      efi_opt_nokaslr = 1;
    } else if (is(param, "quiet")) {
      efi_print_threshold = quiet_threshold;
    } else if (is(param, "noinitrd")) {
      efi_opt_noinitrd = 1;
    } else if (is(param, "no5lvl")) {
      efi_opt_no5lvl = 1;
    } else if (value == nullptr) {
      continue;
    } else if (is(param, "mem_encrypt")) {
      if (list_has_item(value, "on"))
        efi_opt_mem_encrypt = 1;
      else if (list_has_item(value, "off"))
        efi_opt_mem_encrypt = -1;
    } else if (is(param, "efi")) {
      take_efi_items(value);
    } else if (is(param, "video") && text_compare_n(value, "efifb:", 6) == 0) {
      efi_parse_video_option(value + 6);
    }
  }
}

}  // namespace

efi_status efi_options_from_cmdline(const char* cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  uint64_t len = text_length_max(cmdline, efi_options_window);
  uint64_t copy = 0;
  efi_status status =
      efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(len + 1), efi_out(&copy));
  if (status != EFI_SUCCESS) return status;
  char* line = reinterpret_cast<char*>(uintptr_t(copy));
  mem_copy(line, cmdline, len);
  line[len] = 0;
  parse_options(line);
  efi_bs_call(efi_bs_free_pool, efi_word(copy));
  return EFI_SUCCESS;
}

