// Character classes over one 256-entry Latin-1 table, shared by every parser
// of the image.  Bytes are classified one at a time, also inside UTF-8
// sequences; the blanks are 9 to 13, 32 and the no-break space 160.
#pragma once

#include <stdint.h>

// Classifies bytes by table lookup: each of the 256 codes has a byte of class bits, computed at
// compile time, and each predicate masks that byte with the classes it accepts. The case mappings
// use the same predicates, then shift by 32. A code may have several bits, as with a hexadecimal
// letter, so masks test for any overlap and not for equality. The eight classes fill the byte; a
// ninth would need a wider table entry.
enum efi_ctype_bit : uint8_t {
    efi_ctype_upper = 0x01,
    efi_ctype_lower = 0x02,
    efi_ctype_digit = 0x04,
    efi_ctype_cntrl = 0x08,
    efi_ctype_punct = 0x10,
    efi_ctype_space = 0x20,
    efi_ctype_hex = 0x40,
    efi_ctype_hard_space = 0x80, // a blank that prints: 32 and 160
};

struct efi_ctype_map {
    uint8_t bits[256];
};

// Being consteval it runs in the compiler, so the table needs no start-up code.
consteval efi_ctype_map efi_make_ctype_map()
{
    efi_ctype_map m{};
    for (int c = 0; c < 256; c++) {
        uint8_t b = 0;
        if (c < 32 || (c >= 127 && c < 160))
            b |= efi_ctype_cntrl;
        if ((c >= 9 && c <= 13) || c == 32 || c == 160)
            b |= efi_ctype_space;
        if (c == 32 || c == 160)
            b |= efi_ctype_hard_space;
        if (c >= '0' && c <= '9')
            b |= efi_ctype_digit | efi_ctype_hex;
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
            b |= efi_ctype_hex;
        // 192 to 222 are the accented capitals, except 215, the multiplication sign.
        if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215))
            b |= efi_ctype_upper;
        // Likewise 247, the division sign, is left out of the small letters from 223 up.
        if ((c >= 'a' && c <= 'z') || (c >= 223 && c != 247))
            b |= efi_ctype_lower;
        // Must come after the letter and digit tests, because it reads their bits from b: in the
        // ASCII range punctuation is whatever printable code remains.
        if ((c >= 33 && c <= 126 && !(b & (efi_ctype_upper | efi_ctype_lower | efi_ctype_digit))) ||
            (c >= 161 && c <= 191) || c == 215 || c == 247)
            b |= efi_ctype_punct;
        m.bits[c] = b;
    }
    return m;
}

inline constexpr efi_ctype_map efi_ctype_table = efi_make_ctype_map();

static_assert(sizeof(efi_ctype_table) == 256);
static_assert(efi_ctype_table.bits[160] == (efi_ctype_space | efi_ctype_hard_space));
static_assert(efi_ctype_table.bits[9] == (efi_ctype_cntrl | efi_ctype_space));

// The cast makes a negative char usable as an index: -64 becomes 192. It also means -1 is
// classified as 255, a lower-case letter, so test for an end marker before calling.
constexpr uint8_t efi_ctype_of(int c) { return efi_ctype_table.bits[static_cast<uint8_t>(c)]; }

constexpr bool efi_isupper(int c) { return efi_ctype_of(c) & efi_ctype_upper; }
constexpr bool efi_islower(int c) { return efi_ctype_of(c) & efi_ctype_lower; }
constexpr bool efi_isalpha(int c) { return efi_ctype_of(c) & (efi_ctype_upper | efi_ctype_lower); }
constexpr bool efi_isdigit(int c) { return efi_ctype_of(c) & efi_ctype_digit; }
constexpr bool efi_isxdigit(int c) { return efi_ctype_of(c) & efi_ctype_hex; }
constexpr bool efi_isalnum(int c) { return efi_ctype_of(c) & (efi_ctype_upper | efi_ctype_lower | efi_ctype_digit); }
constexpr bool efi_isspace(int c) { return efi_ctype_of(c) & efi_ctype_space; }
constexpr bool efi_iscntrl(int c) { return efi_ctype_of(c) & efi_ctype_cntrl; }
constexpr bool efi_ispunct(int c) { return efi_ctype_of(c) & efi_ctype_punct; }
constexpr bool efi_isgraph(int c)
{
    return efi_ctype_of(c) & (efi_ctype_upper | efi_ctype_lower | efi_ctype_digit | efi_ctype_punct);
}
// Uses the hard-space bit rather than the space bit, so 32 and 160 print while tab and newline do
// not.
constexpr bool efi_isprint(int c)
{
    return efi_ctype_of(c) &
           (efi_ctype_upper | efi_ctype_lower | efi_ctype_digit | efi_ctype_punct | efi_ctype_hard_space);
}

// Case mapping follows the table, so the Latin-1 letters map too; the two
// lower-case letters without an upper-case partner (223, 255) stay as they are.
constexpr int efi_tolower(int c)
{
    uint8_t b = static_cast<uint8_t>(c);
    // The result lies in 0 to 255 even for a negative argument: -64 is read as 192 and gives 224.
    return efi_isupper(b) ? b + 32 : b;
}
constexpr int efi_toupper(int c)
{
    uint8_t b = static_cast<uint8_t>(c);
    // Without the exceptions 223 would turn into 191, a punctuation mark, and 255 into 223,
    // another small letter.
    return (efi_islower(b) && b != 223 && b != 255) ? b - 32 : b;
}
