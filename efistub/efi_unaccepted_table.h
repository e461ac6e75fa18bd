// Setting up the unaccepted-memory table before boot services end; the table
// itself and its use without firmware are in ccguest/unaccepted_table.h.
#pragma once

#include "ccguest/unaccepted_table.h"
#include "efistub/efi_call.h"

struct efi_map_snapshot;

// Adopts the installed table, or builds and installs an empty one covering
// every unaccepted range of the map.
efi_status efi_alloc_unaccepted_table(efi_map_snapshot* map);
