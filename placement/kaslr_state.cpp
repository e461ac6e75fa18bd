#include "placement/kaslr_state.h"

phys_range kaslr_reserved_ranges[kaslr_reserved_range_count];
uint64_t kaslr_phys_limit;
uint64_t kaslr_gb_pages_left;
phys_range kaslr_fixed_ranges[kaslr_fixed_range_capacity];
int32_t kaslr_fixed_range_count;
