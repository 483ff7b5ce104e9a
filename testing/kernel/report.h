// The kernel's one report line:
//   TAVRO-KERNEL-REPORT key=value key=value ...
// Keys are [a-z0-9_-]; numbers are 0x-hex or decimal; text values are
// percent-encoded (every byte outside 0x21..0x7e, and '%' and '=', as %XX) so
// a value never holds a blank.  testing/qemu/rig.py parses the line back.
#pragma once

#include <stddef.h>
#include <stdint.h>

void report_begin();
void report_hex(const char *key, uint64_t value);
void report_dec(const char *key, uint64_t value);
void report_bool(const char *key, bool value);           // 1 or 0
void report_text(const char *key, const char *text);     // up to the NUL
void report_bytes(const char *key, const void *data, size_t length); // as text, any bytes
// Starts a field whose value the caller writes through uart.h, in bytes that
// need no encoding (0x21..0x7e but '%' and '=').
void report_field(const char *key);
void report_end();                                       // the line's CR LF
