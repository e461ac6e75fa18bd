// Stand-ins until SEV start-up is built: they act as a guest without SEV,
// where there is no CC blob to map, nothing to verify and no SNP status.
#include "ccguest/sev_startup.h"

extern "C" {
uint64_t sev_map_cc_data_and_verify(uint64_t top_table) { return top_table; }
void snp_enforce_supported_status() {}
}
