// The one text formatter of the image.  It touches no firmware and no global
// state, so it works at any time, also after the exit from boot services.
#include "firmware/format.h"

#include <stdint.h>

#include "efi/types.h"
#include "lib/ctype.h"
#include "lib/string.h"

namespace {

// Byte limit for text without a precision; no precision can be larger, being a signed 32-bit
// number.
constexpr uint64_t unbounded = 0x7fffffff;

// The output: bytes past the size are only counted, so a call with size 0
// measures the result.
struct format_sink {
    char *buffer;
    size_t size;
    // Length of the whole result so far, which may pass size; also the index where the next byte
    // would go.
    uint64_t count;
};

void put(format_sink &out, char byte)
{
    if (out.count < out.size)
        out.buffer[out.count] = byte;
    out.count++;
}

// n copies of one byte; only the part that lands in the buffer costs a store.
void put_repeated(format_sink &out, char byte, int64_t n)
{
    if (n <= 0)
        return;
    uint64_t todo = static_cast<uint64_t>(n);
    while (todo > 0 && out.count < out.size) {
        out.buffer[out.count++] = byte;
        todo--;
    }
    // What lies past the buffer is added in one step, so a huge width does not cost a long loop.
    out.count += todo;
}

// A multi-byte UTF-8 sequence goes into the buffer whole or not at all; where
// it does not fit, a NUL marks the place, so the text never ends mid-sequence.
void put_sequence(format_sink &out, const uint8_t *bytes, unsigned m)
{
    uint64_t p = out.count;
    if (p < out.size)
        out.buffer[p] = '\0';
    // Strictly less, which keeps a byte for the final NUL: with size 8 and count 5, three bytes do
    // not fit. The count still rises to 8, so no later byte can land behind the NUL set above.
    if (p + m < out.size)
        for (unsigned i = 0; i < m; i++)
            out.buffer[p + i] = static_cast<char>(bytes[i]);
    out.count += m;
}

// One conversion as efi_vformat parsed it. The width is not negative, since a negative one becomes
// left with its magnitude, and precision means something only when has_precision is set.
struct field_format {
    bool zero;
    bool left;
    bool plus;
    bool space;
    bool hash;
    int64_t width;
    bool has_precision;
    int32_t precision;
    char modifier; // 'h', 'l' or 0
    int modifier_count;
};

// Works out the column counts first, then writes fill, sign, prefix, zeros and digits in that
// order. For %#06x and 255: n is 2, the prefix cuts w from 6 to 4, z becomes 4 and fill 0, which
// gives 0x00ff. The list comes by reference, so the argument taken here is also gone for the
// caller.
void put_number(format_sink &out, const field_format &field, char conversion, va_list &args)
{
    uint64_t value;
    bool negative = false;
    switch (conversion) {
    case 'd':
    case 'i': {
        int64_t v;
        if (field.modifier == 'l') {
            v = va_arg(args, long long);
        } else {
            int a = va_arg(args, int);
            // Variadic arguments arrive widened to int, so they are narrowed back here: %hhd of
            // 200 prints -56.
            if (field.modifier == 'h')
                v = field.modifier_count == 2 ? static_cast<int8_t>(a) : static_cast<int16_t>(a);
            else
                v = a;
        }
        negative = v < 0;
        // Negated as unsigned, because the magnitude of the lowest 64-bit value, 2^63, does not
        // fit a signed number.
        value = negative ? UINT64_C(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        break;
    }
    case 'p':
        value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        break;
    default:
        if (field.modifier == 'l') {
            value = va_arg(args, unsigned long long);
        } else {
            unsigned a = va_arg(args, unsigned);
            if (field.modifier == 'h')
                a &= field.modifier_count == 2 ? 0xffu : 0xffffu;
            value = a;
        }
        break;
    }

    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative)
            sign = '-';
        else if (field.plus)
            sign = '+';
        else if (field.space)
            sign = ' ';
    }
    int64_t w = field.width - (sign ? 1 : 0);

    unsigned base = conversion == 'o' ? 8 : (conversion == 'd' || conversion == 'i' || conversion == 'u') ? 10 : 16;
    bool upper = conversion == 'X';
    // Built right to left; 22 places hold the octal digits of 2^64 - 1.
    char digits[22];
    int n = 0;
    // Zero produces no digits at all; the minimum length below supplies its "0".
    for (uint64_t v = value; v != 0; v /= base) {
        unsigned d = static_cast<unsigned>(v % base);
        digits[sizeof digits - 1 - n] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
        n++;
    }

    // p is the least number of digits: 16 for a pointer and 1 otherwise, unless a precision is
    // given. An explicit precision of 0 makes the value 0 print no digits.
    int64_t p = field.has_precision ? field.precision : (conversion == 'p' ? 16 : 1);
    int64_t l = n > p ? n : p;
    const char *prefix = nullptr;
    if (field.hash) {
        if (conversion == 'o') {
            // Octal needs one leading zero, added only where the precision does not already bring
            // one: 8 has n = 2 and p = 1, so l becomes 3 and the text 010.
            if (n >= p)
                l++;
        } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
            // A value of 0 gets the prefix too, so %#x gives 0x0; only with precision 0, where no
            // digit is left, is it dropped.
            if (l >= 1) {
                prefix = upper ? "0X" : "0x";
                w -= 2;
            }
        }
    }
    int64_t z = l;
    // Zero padding widens the digit part itself, so the zeros land after the sign and prefix, and
    // no blank fill remains.
    if (field.zero && w > z)
        z = w;
    int64_t fill = w - z;

    if (!field.left)
        put_repeated(out, ' ', fill);
    if (sign)
        put(out, sign);
    if (prefix) {
        put(out, prefix[0]);
        put(out, prefix[1]);
    }
    put_repeated(out, '0', z - n);
    // The digits sit at the right end of the array, so the first one is n places before its end.
    for (int i = sizeof digits - n; i < static_cast<int>(sizeof digits); i++)
        put(out, digits[i]);
    if (field.left)
        put_repeated(out, ' ', fill);
}

void put_byte_string(format_sink &out, const field_format &field, const char *text)
{
    uint64_t bound = field.has_precision ? static_cast<uint64_t>(field.precision) : unbounded;
    // A null pointer prints "(null)" only where the precision has room for all six bytes;
    // otherwise the text is empty and just the width is filled.
    if (!text)
        text = (!field.has_precision || field.precision >= 6) ? "(null)" : "";
    size_t m = efi_strnlen(text, bound);
    int64_t fill = field.width - static_cast<int64_t>(m);
    if (!field.left)
        put_repeated(out, ' ', fill);
    for (size_t i = 0; i < m; i++)
        put(out, text[i]);
    if (field.left)
        put_repeated(out, ' ', fill);
}

bool is_high_surrogate(CHAR16 u) { return (u & 0xFC00) == 0xD800; }
bool is_low_surrogate(CHAR16 u) { return (u & 0xFC00) == 0xDC00; }

// Writes UTF-16 units as UTF-8. The limit and the width count UTF-8 bytes, not units, and no
// character is split: with limit 4, an "a" and two euro signs give 1 + 3 bytes, and the second
// sign is left out. Both passes must agree on the lengths, or the fill would be wrong.
void put_utf16(format_sink &out, const field_format &field, const CHAR16 *units, uint64_t limit)
{
    // Measure first, so that the leading fill can go before the content.
    uint64_t total = 0;
    size_t taken = 0;
    while (total < limit) {
        CHAR16 u = units[taken];
        if (u == 0)
            break;
        unsigned length = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (total + length > limit)
            break;
        if (is_high_surrogate(u)) {
            // Taken only with room for a whole pair, also when no low half follows.
            if (total + 3 == limit)
                break;
            // Looking one unit ahead stays within the text: the current unit is not the NUL, so
            // the next is at worst the terminator.
            if (is_low_surrogate(units[taken + 1])) {
                taken += 2;
                total += 4;
            } else {
                taken += 1;
                // A high half on its own is written as U+FFFD, which takes three bytes; a lone low
                // half gets the same length from the general rule above.
                total += 3;
            }
        } else {
            taken += 1;
            total += length;
        }
    }

    int64_t fill = field.width - static_cast<int64_t>(total);
    if (!field.left)
        put_repeated(out, ' ', fill);
    for (size_t i = 0; i < taken;) {
        CHAR16 u = units[i];
        uint32_t cp;
        if (u < 0x80) {
            put(out, static_cast<char>(u));
            i++;
            continue;
        }
        if (is_high_surrogate(u) && i + 1 < taken && is_low_surrogate(units[i + 1])) {
            // Each half carries ten bits above 0x10000: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            i += 2;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            cp = 0xFFFD;
            i++;
        } else {
            cp = u;
            i++;
        }
        uint8_t seq[4];
        unsigned m;
        if (cp < 0x800) {
            seq[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            seq[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            m = 2;
        } else if (cp < 0x10000) {
            seq[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            m = 3;
        } else {
            seq[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            m = 4;
        }
        put_sequence(out, seq, m);
    }
    if (field.left)
        put_repeated(out, ' ', fill);
}

} // namespace

// Reads a width or precision, either from the argument list for '*' or from decimal digits, and
// leaves the cursor on the first byte not used. Without digits the result is 0; only '*' is meant
// to yield a negative number, which the caller interprets.
int efi_read_format_number(const char **cursor, va_list *args)
{
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    // Wraps like 32-bit arithmetic would; callers keep their digits below 2^31.
    uint32_t value = 0;
    while (efi_isdigit(*p))
        value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    *cursor = p;
    return static_cast<int32_t>(value);
}

int efi_vformat(char *buffer, size_t size, const char *format, va_list arguments)
{
    format_sink out{buffer, size, 0};
    // A copy of our own, so that its address can go to the number reader.
    va_list args;
    va_copy(args, arguments);

    const char *f = format;
    for (;;) {
        if (*f == '\0')
            break;
        if (*f != '%') {
            put(out, *f++);
            continue;
        }
        // Only two adjacent percent signs print one; with a flag or width between them, the second
        // reaches the default case and ends the output.
        if (f[1] == '%') {
            put(out, '%');
            f += 2;
            continue;
        }
        f++;

        field_format field{};
        // Flags may come in any order and repeat. A leading 0 is taken here, so it is not read as
        // part of the width.
        for (;; f++) {
            if (*f == '0')
                field.zero = true;
            else if (*f == '-')
                field.left = true;
            else if (*f == '+')
                field.plus = true;
            else if (*f == ' ')
                field.space = true;
            else if (*f == '#')
                field.hash = true;
            else
                break;
        }

        // Held in 64 bits, so that negating the lowest 32-bit value from a '*' does not overflow.
        int64_t width = efi_read_format_number(&f, &args);
        if (width < 0) {
            field.left = true;
            width = -width;
        }
        field.width = width;
        // Left alignment beats zero padding, which put_number relies on: it would otherwise turn
        // the right-hand fill into leading zeros.
        if (field.left)
            field.zero = false;

        if (*f == '.') {
            f++;
            int32_t precision = efi_read_format_number(&f, &args);
            // A negative precision from '*' counts as none, while a '.' without digits gives
            // precision 0.
            if (precision >= 0) {
                field.has_precision = true;
                field.precision = precision;
                field.zero = false;
            }
        }

        if (*f == 'h' || *f == 'l') {
            field.modifier = *f++;
            field.modifier_count = 1;
            if (*f == field.modifier) {
                f++;
                field.modifier_count = 2;
            }
        }

        const char conversion = *f;
        // For numbers l and ll both mean 64 bits; only c and s tell them apart, a single l
        // selecting UTF-16.
        const bool wide = field.modifier == 'l' && field.modifier_count == 1;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            put_number(out, field, conversion, args);
            break;
        case 'c':
            if (wide) {
                // The added 0 ends the one-unit text, so a NUL character prints nothing but its
                // fill.
                const CHAR16 units[2] = {static_cast<CHAR16>(va_arg(args, int)), 0};
                put_utf16(out, field, units, unbounded);
            } else {
                int64_t fill = field.width - 1;
                char byte = static_cast<char>(va_arg(args, int));
                if (!field.left)
                    put_repeated(out, ' ', fill);
                put(out, byte);
                if (field.left)
                    put_repeated(out, ' ', fill);
            }
            break;
        case 's':
            if (wide) {
                const CHAR16 *units = va_arg(args, const CHAR16 *);
                if (!units)
                    put_byte_string(out, field, nullptr);
                else
                    put_utf16(out, field, units,
                              field.has_precision ? static_cast<uint64_t>(field.precision) : unbounded);
            } else {
                put_byte_string(out, field, va_arg(args, const char *));
            }
            break;
        default:
            // Anything else ends the output here, the format's NUL included.
            goto done;
        }
        f++;
    }
done:
    va_end(args);
    // The NUL goes behind the text, or into the last byte when the text was cut: size 8 and count
    // 12 put it at index 7. With size 0 the buffer is not touched.
    if (size >= 1)
        buffer[out.count < size - 1 ? out.count : size - 1] = '\0';
    // The full length without the NUL, so a result of size or more tells the caller that the text
    // was cut.
    return static_cast<int>(out.count);
}

int efi_format(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = efi_vformat(buffer, size, format, args);
    va_end(args);
    return n;
}
