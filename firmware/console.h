// Console output and levelled messages.
#pragma once

#include "efi/types.h"

// Two-byte level headers, written in front of a message's text.
#define log_level_error "\x01" "3"
#define log_level_warning "\x01" "4"
#define log_level_info "\x01" "6"
#define log_level_continue "\x01" "c"

int efi_log_message(const char *fmt, ...);
void efi_write_console_utf8(const char *text);
void efi_write_console_utf16(const CHAR16 *text);
