#include "report.h"

#include "uart.h"

namespace {

void key_prefix(const char *key)
{
    uart_putc(' ');
    uart_write(key);
    uart_putc('=');
}

void encoded_byte(uint8_t b)
{
    // Encoding '%' as well keeps the text reversible: "a b%" goes out as a%20b%25. Keys don't pass
    // through here, so callers must supply them already plain.
    if (b > 0x20 && b < 0x7f && b != '%' && b != '=') {
        uart_putc(static_cast<char>(b));
        return;
    }
    uart_putc('%');
    uart_putc("0123456789ABCDEF"[b >> 4]);
    uart_putc("0123456789ABCDEF"[b & 0xf]);
}

} // namespace

void report_begin()
{
    uart_write("TAVRO-KERNEL-REPORT");
}

void report_hex(const char *key, uint64_t value)
{
    key_prefix(key);
    uart_write_hex(value);
}

void report_dec(const char *key, uint64_t value)
{
    key_prefix(key);
    uart_write_dec(value);
}

void report_bool(const char *key, bool value)
{
    key_prefix(key);
    uart_putc(value ? '1' : '0');
}

void report_text(const char *key, const char *text)
{
    key_prefix(key);
    for (; *text; ++text)
        encoded_byte(static_cast<uint8_t>(*text));
}

void report_bytes(const char *key, const void *data, size_t length)
{
    key_prefix(key);
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < length; ++i)
        encoded_byte(p[i]);
}

void report_field(const char *key)
{
    key_prefix(key);
}

void report_end()
{
    uart_write("\n");
}
