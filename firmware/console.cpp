// Console output: the stub's UTF-8 texts go to the firmware's UTF-16 console,
// and every diagnostic passes the level filter here.  Only stack buffers are
// used, so a message can still be printed when memory has run out.
#include "firmware/console.h"

#include <stdarg.h>
#include <stdint.h>

#include "entry/options.h"
#include "firmware/format.h"
#include "firmware/system.h"

namespace {

constexpr char msg_prefix[] = "EFI stub: ";
constexpr char msg_truncated[] = "[Message truncated]\n";

constexpr size_t message_bytes = 256;
constexpr size_t chunk_units = 128;
// One character adds at most two units; flushing at this fill leaves room for
// a CR LF or a surrogate pair and the terminator.
constexpr size_t chunk_flush_at = 126;

// A firmware without console output makes printing a no-op.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out()
{
    if (!fw_system_table)
        return nullptr;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw_system_table->ConOut;
    if (!out || !out->OutputString)
        return nullptr;
    return out;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at p, or returns 0 when the bytes
// there are not one (the caller then shows the first byte as Latin-1).
unsigned decode_utf8(const uint8_t *p, uint32_t *code_point)
{
    uint8_t lead = p[0];
    unsigned length;
    uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Stops at the first byte that is no continuation, the NUL included, so
    // nothing after the text's end is read.
    for (unsigned i = 1; i < length; i++) {
        if (!is_continuation(p[i]))
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    const uint32_t shortest_from[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest_from[length])
        return 0;
    *code_point = cp;
    return length;
}

} // namespace

void efi_write_console_utf8(const char *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = console_out();
    if (!out || !text)
        return;

    CHAR16 chunk[chunk_units];
    size_t fill = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    while (*p != 0) {
        uint32_t cp;
        unsigned length;
        if (*p == '\n') {
            chunk[fill++] = u'\r';
            chunk[fill++] = u'\n';
            p++;
        } else if (*p < 0x80) {
            chunk[fill++] = *p++;
        } else if ((length = decode_utf8(p, &cp)) != 0) {
            if (cp < 0x10000) {
                chunk[fill++] = static_cast<CHAR16>(cp);
            } else {
                chunk[fill++] = static_cast<CHAR16>(0xD7C0 + (cp >> 10));
                chunk[fill++] = static_cast<CHAR16>(0xDC00 | (cp & 0x3FF));
            }
            p += length;
        } else {
            // Not valid UTF-8: shown as the Latin-1 character of the same value.
            chunk[fill++] = *p++;
        }
        if (*p == 0 || fill >= chunk_flush_at) {
            chunk[fill] = 0;
            (void)out->OutputString(out, chunk);
            fill = 0;
        }
    }
}

void efi_write_console_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = console_out();
    if (out && text)
        (void)out->OutputString(out, text);
}

int efi_log_message(const char *fmt, ...)
{
    if (!fmt)
        return 0;
    const bool has_header = fmt[0] == 0x01 && ((fmt[1] >= '0' && fmt[1] <= '7') || fmt[1] == 'c');
    const int32_t level = (has_header && fmt[1] != 'c') ? fmt[1] - '0' : -1;
    if (level >= log_threshold)
        return 0;
    if (level >= 0)
        efi_write_console_utf8(msg_prefix);
    if (has_header)
        fmt += 2;

    char buffer[message_bytes];
    va_list args;
    va_start(args, fmt);
    int n = efi_vformat(buffer, sizeof buffer, fmt, args);
    va_end(args);

    efi_write_console_utf8(buffer);
    // A negative count is a result beyond 2^31 bytes: cut as well.
    if (n < 0 || static_cast<size_t>(n) >= message_bytes) {
        efi_write_console_utf8(msg_truncated);
        return -1;
    }
    return n;
}
