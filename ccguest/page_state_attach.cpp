// Stand-ins until page-state changes are built: without SEV-SNP a page-state
// change has no effect and makes no request.
#include "ccguest/page_state.h"

extern "C" {
void snp_make_page_shared(uint64_t) {}
void snp_make_page_private(uint64_t) {}
}
