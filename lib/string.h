// The image's own string and number helpers, the same on host and target.
// They behave as their C library namesakes, except where noted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

// A little-endian field that may sit at any alignment.
constexpr uint32_t efi_read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

size_t efi_strlen(const char *s);
size_t efi_strnlen(const char *s, size_t max);
size_t efi_strlen16(const CHAR16 *s);

// Comparisons give exactly -1, 0 or 1, bytes compared as unsigned.
int efi_strcmp(const char *a, const char *b);
int efi_strncmp(const char *a, const char *b, size_t n);
int efi_memcmp(const void *a, const void *b, size_t n);

char *efi_strchr(const char *s, int c);
char *efi_strrchr(const char *s, int c);
void *efi_memchr(const void *s, int c, size_t n);

// Number reader: no blanks are skipped and no sign is taken; the value wraps
// silently.  Base 0 reads "0x"/"0X" as hexadecimal only when a hex digit
// follows it, else a leading '0' as octal, else decimal; base 16 passes such a
// prefix likewise.  Without digits the result is 0 and *end is s.
uint64_t efi_strtoul(const char *s, char **end, int base);
// The same after an optional leading '-', which negates the result.
int64_t efi_strtol(const char *s, char **end, int base);
