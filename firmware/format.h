// Bounded printf-style formatting into UTF-8.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Returns the length the full text needs, without the NUL, even when the buffer cut it.
int efi_vformat(char *buffer, size_t size, const char *format, va_list args);
int efi_format(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int efi_read_format_number(const char **cursor, va_list *args);
