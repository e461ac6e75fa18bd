// The decompressor's table of port routines. Console, serial set-up and timer
// code reach the ports only through it, so a caller can redirect them.
#pragma once

#include <cstdint>

struct port_accessor_table {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};

// Zero until the extraction driver installs the defaults below (at run time:
// the image carries no relocations, so it cannot hold them statically).
extern port_accessor_table port_accessors;
void port_accessors_install_defaults();

uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);
