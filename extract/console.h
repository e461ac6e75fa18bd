// Console output and error reporting of the decompressor.
#pragma once

#include <cstdint>

// "\n\n", the message, "\n\n".
void boot_warn(const char* message);
// As boot_warn, then " -- System halted", then the processor halts for ever.
[[noreturn]] void boot_error(const char* message);
