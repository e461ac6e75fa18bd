// Gate targets of the page-fault and NMI vectors.
#include "paging/entry_stub.inc"

	.text
EXCEPTION_ENTRY_STUB page_fault_entry_stub, page_fault_handler, 0
// The processor pushes no error code for an NMI.
EXCEPTION_ENTRY_STUB nmi_entry_stub, nmi_note_spurious, 1

	.section .note.GNU-stack,"",@progbits
