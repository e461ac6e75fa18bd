// Weak bodies of the calls in efi_attach_points.h. The code that implements
// one of them for real replaces its body here by a strong definition (and
// deletes the weak one).
#include "efistub/efi_attach_points.h"

#include "image/attach_points.h"
#include "image/boot_param_page.h"

#define ATTACH __attribute__((weak))


