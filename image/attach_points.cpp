// Weak bodies of the calls in attach_points.h. The code that implements one
// of them for real replaces its body here by a strong definition (and deletes
// the weak one).
#include "image/attach_points.h"

#include "base/console.h"

#define ATTACH __attribute__((weak))
