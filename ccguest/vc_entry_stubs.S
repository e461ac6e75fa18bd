// Gate targets of the #VC vector for both stages.
#include "paging/entry_stub.inc"

	.text
EXCEPTION_ENTRY_STUB vc_entry_stub_stage1, vc_handler_stage1, 0
EXCEPTION_ENTRY_STUB vc_entry_stub_stage2, vc_handler_stage2, 0

	.section .note.GNU-stack,"",@progbits
