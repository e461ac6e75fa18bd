// A fatal error with a formatted message.
#pragma once

// Formats into a 1 KiB buffer and hands the text to boot_error, without the
// one line feed that ends it when the whole text fitted. Never returns.
[[noreturn]] void boot_error_fmt(const char* format, ...);
