/*
 * Implements the image's own string, memory-search and number-reading routines as plain loops,
 * with no allocation and no shared state. The comparisons share one helper for the sign of their
 * result, and the signed number reader is built on the unsigned one. Pointers are not checked for
 * null, and the routines without a length argument need a terminated string.
 */
#include "lib/string.h"

#include "lib/ctype.h"

size_t efi_strlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

size_t efi_strnlen(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is not read.
    while (n < max && s[n] != '\0')
        n++;
    return n;
}

// Counts CHAR16 units without the terminator; a size in bytes is twice that.
size_t efi_strlen16(const CHAR16 *s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

// Called for bytes known to differ; equality would give 1.
static int efi_sign_of_difference(unsigned char x, unsigned char y) { return x < y ? -1 : 1; }

int efi_strcmp(const char *a, const char *b)
{
    for (size_t i = 0;; i++) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return efi_sign_of_difference(x, y);
        if (x == 0)
            return 0;
    }
}

int efi_strncmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return efi_sign_of_difference(x, y);
        if (x == 0)
            return 0;
    }
    return 0;
}

int efi_memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return efi_sign_of_difference(x[i], y[i]);
    return 0;
}

char *efi_strchr(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    for (;; s++) {
        // The match is tested before the end, so searching for 0 returns the terminator's address.
        if (*s == ch)
            return const_cast<char *>(s);
        if (*s == '\0')
            return nullptr;
    }
}

char *efi_strrchr(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    const char *last = nullptr;
    for (;; s++) {
        if (*s == ch)
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

void *efi_memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n; i++)
        if (p[i] == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p + i);
    return nullptr;
}

// The value of c as a digit in bases up to 36, or 36 when it is none.
static unsigned efi_digit_value(unsigned char c)
{
    if (efi_isdigit(c))
        return c - '0';
    // Plain ASCII ranges instead of efi_isalpha, which would let accented Latin-1 letters through.
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 36 is at least as large as any accepted base, so it ends the digit loop in efi_strtoul.
    return 36;
}

uint64_t efi_strtoul(const char *s, char **end, int base)
{
    const char *p = s;
    // The prefix counts only when a hexadecimal digit follows: "0x1f" gives 31, but "0xg" reads as
    // 0 with end at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && efi_isxdigit(p[2])) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // In base 0 a leading zero selects octal, so "08" stops at the 8 with value 0.
        base = p[0] == '0' ? 8 : 10;
    }

    uint64_t value = 0;
    const char *digits = p;
    // Any other base skips the loop and is reported as no digits: value 0 and end at s. Blanks and
    // a plus sign are not skipped either.
    if (base >= 2 && base <= 36) {
        // Values beyond 64 bits wrap around without notice.
        for (unsigned d; (d = efi_digit_value(static_cast<unsigned char>(*p))) < static_cast<unsigned>(base); p++)
            value = value * static_cast<unsigned>(base) + d;
    }
    if (end)
        *end = const_cast<char *>(p == digits ? s : p);
    return p == digits ? 0 : value;
}

int64_t efi_strtol(const char *s, char **end, int base)
{
    if (*s != '-')
        return static_cast<int64_t>(efi_strtoul(s, end, base));
    char *after;
    uint64_t magnitude = efi_strtoul(s + 1, &after, base);
    // When no digit follows the minus, end goes back to the minus itself, so "-" or "--5" counts
    // as nothing read.
    if (end)
        *end = after == s + 1 ? const_cast<char *>(s) : after;
    // Wraps like the unsigned reader: "-0x8000000000000000" is the most negative value.
    return static_cast<int64_t>(UINT64_C(0) - magnitude);
}
