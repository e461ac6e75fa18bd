// Kernel command-line options as the setup reads them.
#pragma once

#include <cstdint>

extern "C" {
// Lookups on the line at a linear address (read through FS); address 0 = no line.
int setup16_option_value(uint32_t cmdline, const char* name, char* buf, int size);
int setup16_option_word(uint32_t cmdline, const char* name);

// The lookups every caller uses: the line named by the page, and none at all
// when it lies beyond the first MiB, where real mode cannot read it.
int setup16_cmdline_value(const char* name, char* buf, int size);
int setup16_cmdline_word(const char* name);

void setup16_uart_configure(uint16_t port, uint32_t baud);
}
