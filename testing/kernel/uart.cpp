/*
 * Polled serial output: strings and numbers all go through uart_putc(), which busy-waits for room
 * and then stores one byte.
 */
#include "uart.h"

namespace {

constexpr uintptr_t pl011_base = 0x09000000;
constexpr uintptr_t pl011_dr = 0x00;
constexpr uintptr_t pl011_fr = 0x18;
constexpr uint32_t pl011_fr_txff = 1u << 5;

volatile uint32_t &reg(uintptr_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(pl011_base + offset);
}

} // namespace

void uart_putc(char c)
{
    // A byte written while the transmit FIFO is full would be lost.
    while (reg(pl011_fr) & pl011_fr_txff) {
    }
    reg(pl011_dr) = static_cast<uint8_t>(c);
}

void uart_write(const char *text)
{
    for (; *text; ++text) {
        if (*text == '\n')
            uart_putc('\r');
        uart_putc(*text);
    }
}

void uart_write_hex(uint64_t value)
{
    char digits[16];
    int n = 0;
    // Digits come out lowest first and are sent in reverse. The body runs at least once, so 0
    // prints as 0x0.
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    uart_putc('0');
    uart_putc('x');
    while (n)
        uart_putc(digits[--n]);
}

void uart_write_dec(uint64_t value)
{
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        uart_putc(digits[--n]);
}
