// Output through the PL011 of QEMU's virt machine.  The firmware has set it
// up and mapped it; the kernel only writes the data register.
#pragma once

#include <stdint.h>

void uart_putc(char c);
void uart_write(const char *text);          // LF goes out as CR LF
void uart_write_hex(uint64_t value);        // 0x followed by lower-case digits
void uart_write_dec(uint64_t value);
