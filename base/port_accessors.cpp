/*
 * Forwards port access to the hardware routines and puts these forwarders into the port_accessors
 * table, which has to happen before the table is used.
 */
#include "base/port_accessors.h"

#include "hw/hw.h"

port_accessor_table port_accessors;

uint8_t port_read_byte(uint16_t port) { return hw_in8(port); }
void port_write_byte(uint8_t value, uint16_t port) { hw_out8(port, value); }
void port_write_word(uint16_t value, uint16_t port) { hw_out16(port, value); }

void port_accessors_install_defaults() {
  port_accessors.read_byte = port_read_byte;
  port_accessors.write_byte = port_write_byte;
  port_accessors.write_word = port_write_word;
}
