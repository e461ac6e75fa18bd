// SNP page-state changes of single 4 KiB pages.
#pragma once

#include <cstdint>

extern "C" {
void snp_make_page_shared(uint64_t page);
void snp_make_page_private(uint64_t page);
}
