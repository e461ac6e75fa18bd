// Serial console set-up from "earlyprintk" and "console" on the command line.
#pragma once

#include <cstdint>

// I/O bases of the first and second legacy serial ports.
extern const uint32_t serial_port_bases[2];

// Programs the UART (8 data bits, no parity, 1 stop bit, no interrupts, no
// FIFOs, DTR and RTS on, divisor 115200 / baud) and makes it the console's.
void serial_console_configure(uint16_t port, int32_t baud);

// "earlyprintk" first; "console" only when that named no port.
void serial_console_from_cmdline();
