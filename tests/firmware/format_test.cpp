/*
 * Checks the firmware formatter against tables of expected bytes and return values. A table row
 * carries its arguments inside a captureless lambda, so the same call can be repeated at different
 * buffer sizes; check_case does this for whole results and ASCII cuts, and check_sizes spells out
 * the stored bytes where a cut may meet a multi-byte character. Buffers are filled with a marker
 * byte before a call, which makes a write outside the permitted range visible. The last tests call
 * efi_format and the width reader directly, and use unterminated heap blocks to bound what is
 * read.
 */
#include "firmware/format.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"

namespace {

// Goes through efi_vformat without the printf format check, which would
// reject the deliberately unsupported conversions and the UTF-16 arguments.
int call(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = efi_vformat(buffer, size, format, args);
    va_end(args);
    return n;
}

// Turns pairs of hex digits into raw bytes, so "5B C3 A9 5D" gives four. Blanks may stand between
// pairs but not inside one, because the cursor moves two characters at a time and a lone last
// digit would carry it past the terminator.
std::string hex(const char *text)
{
    std::string out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

std::string text(const char *s) { return s; }
// Keeps NULs inside the literal, which text() would stop at. N counts the literal's own
// terminator, so "[\0]" has N = 4 and yields three bytes.
template <size_t N> std::string with_nul(const char (&s)[N]) { return std::string(s, N - 1); }

using format_call = int (*)(char *buffer, size_t size, const char *format);

struct format_case {
    const char *format;
    // The complete result without its terminator; it may contain NUL bytes, hence a std::string
    // compared by length.
    std::string expected;
    // The untruncated length in bytes, the same whatever size is passed. check_case requires it to
    // equal expected.size(), which also catches a miscounted row.
    int returns;
    format_call run;
};

// The lambda captures nothing, so it converts to the plain function pointer format_call; arguments
// must therefore be constants or objects with static storage. They are passed afresh on each run,
// giving every call its own va_list. __VA_OPT__ drops the comma for rows without arguments, such
// as "ab%".
#define CASE(fmt, expected, returns, ...)                                                                              \
    format_case                                                                                                        \
    {                                                                                                                  \
        fmt, expected, returns, [](char *b, size_t n, const char *f) { return call(b, n, f __VA_OPT__(, ) __VA_ARGS__); } \
    }

// Differs from NUL and from the bytes the tables expect, so an untouched position can't pass for
// output. Buffers are compared as unsigned char, because 0xAA held in a signed char is negative
// and would not equal this constant.
constexpr unsigned char sentinel = 0xAA;

bool is_ascii(const std::string &s)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as
    // less than 0x80. An embedded NUL counts as ASCII.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void check_case(const format_case &c)
{
    SCOPED_TRACE(testing::Message() << "format '" << c.format << "'");
    // The formatter is told of 64 bytes, and the other 32 are there to catch an overrun. A new
    // row's result must stay below 64 bytes to fit with its NUL; the longest one here has 58.
    unsigned char buffer[96];
    memset(buffer, sentinel, sizeof buffer);
    int n = c.run(reinterpret_cast<char *>(buffer), 64, c.format);
    // Fatal, since the checks below index the buffer by the expected length and would only add
    // noise after a wrong count.
    ASSERT_EQ(n, c.returns);
    ASSERT_EQ(c.expected.size(), static_cast<size_t>(c.returns));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), c.expected.size()), c.expected);
    EXPECT_EQ(buffer[c.expected.size()], 0);
    // Runs from just after the NUL to the end of the array, so clearing the unused part of the 64
    // bytes fails as well as writing beyond them.
    for (size_t i = c.expected.size() + 1; i < sizeof buffer; i++)
        ASSERT_EQ(buffer[i], sentinel) << "byte " << i << " written";

    // Size 0 measures only and touches nothing.
    memset(buffer, sentinel, sizeof buffer);
    EXPECT_EQ(c.run(reinterpret_cast<char *>(buffer), 0, c.format), c.returns);
    EXPECT_EQ(buffer[0], sentinel);

    // Every smaller size stores the head of an ASCII result and a NUL.
    if (!is_ascii(c.expected))
        return;
    // For "[0]" the sizes are 1, 2 and 3, storing "", "[" and "[0", while the return value stays
    // 3. Non-ASCII results have left above because a cut there drops a whole character, so the
    // stored text need not be size - 1 bytes long.
    for (size_t size = 1; size <= c.expected.size(); size++) {
        memset(buffer, sentinel, sizeof buffer);
        ASSERT_EQ(c.run(reinterpret_cast<char *>(buffer), size, c.format), c.returns) << "size " << size;
        ASSERT_EQ(std::string(reinterpret_cast<char *>(buffer), size - 1), c.expected.substr(0, size - 1))
            << "size " << size;
        ASSERT_EQ(buffer[size - 1], 0) << "size " << size;
        ASSERT_EQ(buffer[size], sentinel) << "size " << size;
    }
}

// The magnitude of INT64_MIN, one more than INT64_MAX can hold. With brackets and sign it makes 22
// characters.
const std::string nineteen_digits_of_2_pow_63 = "9223372036854775808";

// Precision sets the minimum digits and switches off zero padding: "%05.3d" of -42 builds -042,
// then pads with a blank. A negative '*' width means left-justified, so -5 with 42 gives "42   "
// even under the 0 flag, while a negative precision counts as absent and leaves that flag working.
// For octal, '#' adds a zero only if the digits don't already start with one: 8 gives 010 at both
// precision 2 and 3.
TEST(Format, Numbers)
{
    // Arguments for l and ll are 64 bits wide, hence the casts; a plain int there would be read at
    // the wrong width. The h forms narrow an int first, so 128 under hhd becomes -128 and 511
    // under hhu becomes 255. Pointers default to 16 digits, get 0x only with '#', and ignore hh.
    const std::vector<format_case> cases = {
        CASE("[%5d]", text("[   42]"), 7, 42),
        CASE("[%-5d]", text("[42   ]"), 7, 42),
        CASE("[%05d]", text("[-0042]"), 7, -42),
        CASE("[%-05d]", text("[-42  ]"), 7, -42),
        CASE("[%05.3d]", text("[ -042]"), 7, -42),
        CASE("[%+5d]", text("[  +42]"), 7, 42),
        CASE("[%+ d]", text("[+42]"), 5, 42),
        CASE("[% 05d]", text("[ 0007]"), 7, 7),
        CASE("[%+u]", text("[42]"), 4, 42),
        CASE("[%#d]", text("[42]"), 4, 42),
        CASE("[%d]", text("[0]"), 3, 0),
        CASE("[%.0d]", text("[]"), 2, 0),
        CASE("[%5.0d]", text("[     ]"), 7, 0),
        CASE("[%+.0d]", text("[+]"), 3, 0),
        CASE("[%.d]", text("[7]"), 3, 7),
        CASE("[%d]", text("[-2147483648]"), 13, INT32_MIN),
        CASE("[%ld]", "[-" + nineteen_digits_of_2_pow_63 + "]", 22, static_cast<long long>(INT64_MIN)),
        CASE("[%lld]", "[-" + nineteen_digits_of_2_pow_63 + "]", 22, static_cast<long long>(INT64_MIN)),
        CASE("[%lu]", text("[18446744073709551615]"), 22, static_cast<unsigned long long>(UINT64_MAX)),
        CASE("[%u]", text("[4294967295]"), 12, -1),
        CASE("[%hhd]", text("[-128]"), 6, 128),
        CASE("[%hhu]", text("[255]"), 5, 511),
        CASE("[%hd]", text("[-32768]"), 8, 32768),
        CASE("[%hx]", text("[ffff]"), 6, -1),
        CASE("[%x]", text("[ffffffff]"), 10, -1),
        CASE("[%3u]", text("[  5]"), 5, 5),
        CASE("[%3u]", text("[12345]"), 7, 12345),
        CASE("[%00005d]", text("[00001]"), 7, 1),
        CASE("[%*d]", text("[42   ]"), 7, -5, 42),
        CASE("[%0*d]", text("[42   ]"), 7, -5, 42),
        CASE("[%.*d]", text("[42]"), 4, -5, 42),
        CASE("[%05.*d]", text("[00042]"), 7, -1, 42),
        CASE("[%*.*d]", text("[   -0007]"), 10, 8, 4, -7),
        CASE("[%#o]", text("[010]"), 5, 8),
        CASE("[%#o]", text("[0]"), 3, 0),
        CASE("[%#.0o]", text("[0]"), 3, 0),
        CASE("[%#.0o]", text("[01]"), 4, 1),
        CASE("[%#.2o]", text("[010]"), 5, 8),
        CASE("[%#.3o]", text("[010]"), 5, 8),
        CASE("[%#06o]", text("[000010]"), 8, 8),
        CASE("[%lo]", "[1" + std::string(21, '7') + "]", 24, static_cast<unsigned long long>(UINT64_MAX)),
        CASE("[%#x]", text("[0xff]"), 6, 255),
        CASE("[%#X]", text("[0XFF]"), 6, 255),
        CASE("[%#x]", text("[0x0]"), 5, 0),
        CASE("[%#.0x]", text("[]"), 2, 0),
        CASE("[%#3.0x]", text("[   ]"), 5, 0),
        CASE("[%#08x]", text("[0x0000ff]"), 10, 255),
        CASE("[%#8x]", text("[    0xff]"), 10, 255),
        CASE("[%#-8x]", text("[0xff    ]"), 10, 255),
        CASE("[%#.4x]", text("[0x00ff]"), 8, 255),
        CASE("[%+#05x]", text("[0x007]"), 7, 7),
        CASE("[%p]", text("[0000000000001234]"), 18, reinterpret_cast<void *>(0x1234)),
        CASE("[%#p]", text("[0x0000000000001234]"), 20, reinterpret_cast<void *>(0x1234)),
        CASE("[%.0p]", text("[]"), 2, nullptr),
        CASE("[%.4p]", text("[0012]"), 6, reinterpret_cast<void *>(0x12)),
        CASE("[%020p]", text("[00000000000000000012]"), 22, reinterpret_cast<void *>(0x12)),
        CASE("[%hhp]", text("[0000000000012345]"), 18, reinterpret_cast<void *>(0x12345)),
        // Decimal digits are exact across the whole 64-bit range.
        CASE("[%lu]", text("[10000000000000000000]"), 22, 10000000000000000000ull),
        CASE("[%lu]", text("[281474976710656]"), 17, 281474976710656ull),
        CASE("[%ld]", text("[9223372036854775807]"), 21, static_cast<long long>(INT64_MAX)),
        CASE("[%i]", text("[-9999]"), 7, -9999),
        CASE("[%lx]", text("[123456789abcdef0]"), 18, 0x123456789abcdef0ull),
        CASE("[%llX]", text("[FEDCBA9876543210]"), 18, 0xfedcba9876543210ull),
    };
    // A fatal assertion inside check_case returns from that helper only, so the remaining rows
    // still run.
    for (const format_case &c : cases)
        check_case(c);
}

// For %ls both width and precision count UTF-8 bytes, not UTF-16 units: "%6ls" puts four blanks
// before the two bytes of U+00E9. A character that doesn't fit the precision whole is dropped, and
// an unpaired surrogate becomes U+FFFD, the bytes EF BF BD.
TEST(Format, CharactersAndStrings)
{
    // These arrays are static so that the captureless lambdas made by CASE may name them.
    static const CHAR16 ab[] = u"AB";
    static const CHAR16 e_acute[] = u"\u00e9";
    static const CHAR16 euro[] = u"\u20ac";
    static const CHAR16 grin[] = u"\xD83D\xDE00";
    static const CHAR16 max_pair[] = u"\xDBFF\xDFFF";
    static const CHAR16 lone_high[] = u"\xD83D";
    // The literal is split because A is a hex digit and would otherwise be taken into the escape
    // before it.
    static const CHAR16 low_then_a[] = u"\xDE00" "A";
    static const CHAR16 high_then_a[] = u"\xD83D" "A";
    // The first high surrogate has no partner and is replaced alone; the second must still pair
    // with the low one, giving U+10000 as F0 90 80 80.
    static const CHAR16 high_high_low[] = u"\xD800\xD800\xDC00";
    static const CHAR16 a_e_acute[] = u"A\u00e9";
    static const CHAR16 abcd[] = u"ABCD";
    // A null string prints "(null)" only if the precision is absent or at least 6, never a part of
    // it. A high surrogate needs four bytes of precision even when it ends up as the three-byte
    // U+FFFD, so high_then_a gives nothing at 3 and both characters at 4. %c of 0 stores a NUL,
    // but %lc of 0 stores nothing except padding. %lc keeps the low 16 bits, turning 0x10041 into
    // A.
    const std::vector<format_case> cases = {
        CASE("[%c]", text("[A]"), 3, 65),
        CASE("[%c]", text("[A]"), 3, 0x1241),
        CASE("[%c]", with_nul("[\0]"), 3, 0),
        CASE("[%05c]", text("[    A]"), 7, 65),
        CASE("[%-3c]", text("[A  ]"), 5, 65),
        CASE("[%.0c]", text("[A]"), 3, 65),
        CASE("[%hhc]", text("[A]"), 3, 0x141),
        CASE("[%llc]", text("[A]"), 3, 0x141),
        CASE("[%.3s]", text("[hel]"), 5, "hello"),
        CASE("[%.0s]", text("[]"), 2, "hello"),
        CASE("[%08s]", text("[   hello]"), 10, "hello"),
        CASE("[%-8s]", text("[hello   ]"), 10, "hello"),
        CASE("[%2s]", text("[abcd]"), 6, "abcd"),
        CASE("[%hs]", text("[abcd]"), 6, "abcd"),
        CASE("[%lls]", text("[abcd]"), 6, "abcd"),
        CASE("[%s]", text("[(null)]"), 8, static_cast<const char *>(nullptr)),
        CASE("[%.6s]", text("[(null)]"), 8, static_cast<const char *>(nullptr)),
        CASE("[%ls]", text("[(null)]"), 8, static_cast<const CHAR16 *>(nullptr)),
        CASE("[%.5s]", text("[]"), 2, static_cast<const char *>(nullptr)),
        CASE("[%.5ls]", text("[]"), 2, static_cast<const CHAR16 *>(nullptr)),
        CASE("[%8s]", text("[  (null)]"), 10, static_cast<const char *>(nullptr)),
        CASE("[%8.2s]", text("[        ]"), 10, static_cast<const char *>(nullptr)),
        CASE("[%.*ls]", text("[]"), 2, 0, static_cast<const CHAR16 *>(nullptr)),
        CASE("[%ls]", text("[AB]"), 4, ab),
        CASE("[%ls]", hex("5B C3 A9 5D"), 4, e_acute),
        CASE("[%ls]", hex("5B E2 82 AC 5D"), 5, euro),
        CASE("[%ls]", hex("5B F0 9F 98 80 5D"), 6, grin),
        CASE("[%ls]", hex("5B F4 8F BF BF 5D"), 6, max_pair),
        CASE("[%ls]", hex("5B EF BF BD 5D"), 5, lone_high),
        CASE("[%ls]", hex("5B EF BF BD 41 5D"), 6, low_then_a),
        CASE("[%ls]", hex("5B EF BF BD 41 5D"), 6, high_then_a),
        CASE("[%ls]", hex("5B EF BF BD F0 90 80 80 5D"), 9, high_high_low),
        CASE("[%.3ls]", text("[]"), 2, grin),
        CASE("[%.4ls]", hex("5B F0 9F 98 80 5D"), 6, grin),
        CASE("[%.3ls]", text("[]"), 2, high_then_a),
        CASE("[%.4ls]", hex("5B EF BF BD 41 5D"), 6, high_then_a),
        CASE("[%.1ls]", text("[]"), 2, e_acute),
        CASE("[%.2ls]", text("[A]"), 3, a_e_acute),
        CASE("[%.*ls]", text("[ABC]"), 5, 3, abcd),
        CASE("[%6ls]", hex("5B 20 20 20 20 C3 A9 5D"), 8, e_acute),
        CASE("[%-6ls]", hex("5B E2 82 AC 20 20 20 5D"), 8, euro),
        CASE("[%06ls]", hex("5B 20 20 20 20 C3 A9 5D"), 8, e_acute),
        CASE("[%lc]", hex("5B E2 82 AC 5D"), 5, 0x20AC),
        CASE("[%.1lc]", hex("5B E2 82 AC 5D"), 5, 0x20AC),
        CASE("[%lc]", text("[]"), 2, 0),
        CASE("[%3lc]", text("[   ]"), 5, 0),
        CASE("[%lc]", hex("5B EF BF BD 5D"), 5, 0xDC00),
        CASE("[%lc]", hex("5B EF BF BD 5D"), 5, 0xD800),
        CASE("[%lc]", text("[A]"), 3, 0x10041),
        CASE("[%lc]", hex("5B DF BF 5D"), 4, 0x7FF),
        CASE("[%lc]", hex("5B E0 A0 80 5D"), 5, 0x800),
    };
    for (const format_case &c : cases)
        check_case(c);
}

// An unsupported or incomplete conversion ends the output there: "%d%q%d" stores "7", returns 1
// and ignores the rest. "%%" must be adjacent, so "%5%" stops too. Flags must precede the width,
// and h and l can't be mixed or tripled.
TEST(Format, PercentSignsAndTheEndOfTheOutput)
{
    const std::vector<format_case> cases = {
        CASE("a%%%d%%]", text("a%5%]"), 5, 5),
        CASE("[%5%]", text("["), 1),
        CASE("[%-%]", text("["), 1),
        CASE("ab%", text("ab"), 2),
        CASE("x%5", text("x"), 1),
        CASE("[%q]", text("["), 1, 1),
        CASE("[%n]", text("["), 1, 1),
        CASE("[%f]", text("["), 1, 1),
        CASE("[%l]", text("["), 1, 1),
        CASE("[%Ld]", text("["), 1, 1),
        CASE("[%zu]", text("["), 1, 1),
        CASE("[%hhhd]", text("["), 1, 1),
        CASE("[%hld]", text("["), 1, 1),
        CASE("[%lhd]", text("["), 1, 1),
        CASE("[%5-d]", text("["), 1, 1),
        CASE("[%.-5d]", text("["), 1, 1),
        CASE("%d%q%d", text("7"), 1, 7, 8),
        // Bytes of the format above 0x7F are copied, not decoded.
        CASE("\xff\xc3%d", hex("FF C3 31"), 3, 1),
    };
    for (const format_case &c : cases)
        check_case(c);
}

TEST(Format, TheSystemsOwnFormats)
{
    // "%.0hhu" prints nothing for 0, so "rgb" stands alone in the first row, while 24 prints its
    // digits in the second.
    const std::vector<format_case> cases = {
        CASE("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", text("Mode   3 * : Resolution 1024x768-rgb\n"), 37, 3,
             '*', ' ', 1024, 768, "rgb", 0),
        CASE("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", text("Mode  12  -: Resolution 800x600-24\n"), 35, 12, ' ',
             '-', 800, 600, "", 24),
        CASE("Available graphics modes are 0-%u\n", text("Available graphics modes are 0-4\n"), 33, 4),
        CASE("ERROR: efi_get_random_bytes() failed (0x%lx)\n",
             text("ERROR: efi_get_random_bytes() failed (0x8000000000000003)\n"), 58,
             static_cast<unsigned long long>(EFI_UNSUPPORTED)),
    };
    for (const format_case &c : cases)
        check_case(c);
}

// Stored bytes of a call at one size: the buffer's first size bytes.
struct size_case {
    // Passed to the formatter, and also the number of byte entries in stored; must be below the 32
    // bytes of the buffer in check_sizes for its tail check to cover anything.
    size_t size;
    std::string stored; // hex; '..' marks a byte that must stay untouched
};

// Expects the same return value at each size, because truncation changes what is stored and not
// what is counted.
void check_sizes(format_call run, const char *format, int returns, const std::vector<size_case> &cases)
{
    for (const size_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format '" << format << "' size " << c.size);
        unsigned char buffer[32];
        memset(buffer, sentinel, sizeof buffer);
        ASSERT_EQ(run(reinterpret_cast<char *>(buffer), c.size, format), returns);
        size_t i = 0;
        // An entry is two characters, a hex pair or "..": the body steps over the first and the
        // loop header over the second, while i counts buffer positions.
        for (const char *p = c.stored.c_str(); *p; p++) {
            if (*p == ' ')
                continue;
            if (p[0] == '.' && p[1] == '.') {
                EXPECT_EQ(buffer[i], sentinel) << "index " << i;
            } else {
                EXPECT_EQ(buffer[i], std::stoi(std::string(p, 2), nullptr, 16)) << "index " << i;
            }
            i++;
            p++;
        }
        // Guards the table itself: a row listing too few or too many bytes for its size fails
        // here.
        ASSERT_EQ(i, c.size);
        for (; i < sizeof buffer; i++)
            ASSERT_EQ(buffer[i], sentinel) << "index " << i;
    }
}

TEST(Format, SizesCutAsciiAnywhereAndUtf8OnlyWhole)
{
    // The whole result is "abc  -42;xyz", 12 bytes. Size 8 leaves room for seven and cuts between
    // the 4 and the 2, as ASCII may be split anywhere.
    check_sizes([](char *b, size_t n, const char *f) { return call(b, n, f, -42); }, "abc%5d;xyz", 12,
                {
                    {0, ""},
                    {1, "00"},
                    {8, "61 62 63 20 20 2D 34 00"},
                    {12, "61 62 63 20 20 2D 34 32 3B 78 79 00"},
                    {13, "61 62 63 20 20 2D 34 32 3B 78 79 7A 00"},
                });

    // The characters take 1, 2, 3, 4 and 1 bytes. At size 10, nine bytes are usable and six are
    // filled, so the four-byte one is left out; a NUL follows the stored text at index 6 and
    // another goes in the last byte, with the two between untouched. B would fit in that gap but
    // isn't stored, which keeps the text a true prefix.
    static const CHAR16 mixed[] = u"A\u00e9\u20ac\xD83D\xDE00" "B";
    check_sizes([](char *b, size_t n, const char *f) { return call(b, n, f, mixed); }, "%ls;", 12,
                {
                    {0, ""},
                    {1, "00"},
                    {2, "41 00"},
                    {3, "41 00 00"},
                    {4, "41 C3 A9 00"},
                    {5, "41 C3 A9 00 00"},
                    {6, "41 C3 A9 00 .. 00"},
                    {7, "41 C3 A9 E2 82 AC 00"},
                    {10, "41 C3 A9 E2 82 AC 00 .. .. 00"},
                    {11, "41 C3 A9 E2 82 AC F0 9F 98 80 00"},
                    {12, "41 C3 A9 E2 82 AC F0 9F 98 80 42 00"},
                    {13, "41 C3 A9 E2 82 AC F0 9F 98 80 42 3B 00"},
                });

    // Padding obeys the same rule: once the euro sign is dropped, the blanks after it aren't
    // stored either, though they still count towards 7.
    static const CHAR16 euro[] = u"\u20ac";
    check_sizes([](char *b, size_t n, const char *f) { return call(b, n, f, euro); }, "%-6ls;", 7,
                {
                    {2, "00 00"},
                    {3, "00 .. 00"},
                    {4, "E2 82 AC 00"},
                    {8, "E2 82 AC 20 20 20 3B 00"},
                });
}

TEST(Format, CommandLineConversionLeavesAtMostTheAskedBytes)
{
    // The caller asks for n UTF-8 bytes and gives n + 1 bytes of room; a
    // character that would cross n is left out whole.
    static const CHAR16 line[] = u"root=/dev/vda \u00e9\u20ac";
    struct {
        int n;
        int returns;
        const char *stored;
    } cases[] = {
        {14, 14, "root=/dev/vda "},
        {15, 14, "root=/dev/vda "},
        {16, 16, "root=/dev/vda \xc3\xa9"},
        {18, 16, "root=/dev/vda \xc3\xa9"},
        {19, 19, "root=/dev/vda \xc3\xa9\xe2\x82\xac"},
        {40, 19, "root=/dev/vda \xc3\xa9\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        char buffer[48];
        memset(buffer, sentinel, sizeof buffer);
        // Characters dropped by precision aren't counted, so n = 18 returns 16, the length really
        // stored. This differs from truncation by buffer size, where the full length is returned.
        EXPECT_EQ(efi_format(buffer, c.n + 1, "%.*ls", c.n, line), c.returns);
        EXPECT_STREQ(buffer, c.stored);
    }
    char buffer[4];
    memset(buffer, sentinel, sizeof buffer);
    // Precision 0 keeps "(null)" from being printed or counted, so a null line gives an empty
    // string in one byte of room.
    EXPECT_EQ(efi_format(buffer, 1, "%.*ls", 0, static_cast<const CHAR16 *>(nullptr)), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(static_cast<unsigned char>(buffer[1]), sentinel);
}

TEST(Format, StringsAreReadNoFurtherThanThePrecisionAllows)
{
    // Exact heap blocks without a terminator: ASan reports any byte read past them.
    char buffer[16];
    std::unique_ptr<char[]> bytes(new char[3]{'a', 'b', 'c'});
    EXPECT_EQ(call(buffer, sizeof buffer, "[%.3s]", bytes.get()), 5);
    EXPECT_STREQ(buffer, "[abc]");
    // Points one past the block: valid to pass but not to read, so a precision of 0 must not fetch
    // even the first byte.
    EXPECT_EQ(call(buffer, sizeof buffer, "[%.0s]", bytes.get() + 3), 2);
    EXPECT_STREQ(buffer, "[]");

    // In UTF-8 these units take 1, 2 and 1 bytes, so a precision of 4 is used up exactly by the
    // third unit and no terminator is sought.
    std::unique_ptr<CHAR16[]> units(new CHAR16[3]{u'A', 0xE9, u'C'});
    EXPECT_EQ(call(buffer, sizeof buffer, "[%.4ls]", units.get()), 6);
    EXPECT_STREQ(buffer, "[A\xc3\xa9" "C]");
    // Three bytes fill the limit after two units; the third unit is not looked at.
    EXPECT_EQ(call(buffer, sizeof buffer, "[%.3ls]", units.get() + 0), 5);
    EXPECT_STREQ(buffer, "[A\xc3\xa9]");
    EXPECT_EQ(call(buffer, sizeof buffer, "[%.0ls]", units.get() + 3), 2);
    EXPECT_STREQ(buffer, "[]");
}

TEST(Format, HugeWidthsCostOnlyCounting)
{
    // Only seven characters fit before the NUL, yet the count must reach 2000000000, close to the
    // limit of int. In the second call the '|' lies far outside the buffer and still adds one to
    // the total.
    char buffer[8];
    EXPECT_EQ(call(buffer, sizeof buffer, "%2000000000d", 1), 2000000000);
    EXPECT_STREQ(buffer, "       ");
    EXPECT_EQ(call(buffer, sizeof buffer, "%-*s|", 1000000000, "ab"), 1000000001);
    EXPECT_STREQ(buffer, "ab     ");
}

struct number_read {
    int value;
    size_t consumed;
    int next_argument; // shows whether '*' took one
};

// The variable arguments must hold at least two ints, one that '*' may take and one left to read
// afterwards.
number_read read_number(const char *text, ...)
{
    va_list args;
    va_start(args, text);
    const char *cursor = text;
    number_read r;
    // The va_list goes by address, so an argument taken inside the callee is gone for the va_arg
    // below. With 42 and 7 passed, next_argument is 7 after a '*' and 42 otherwise.
    r.value = efi_read_format_number(&cursor, &args);
    r.next_argument = va_arg(args, int);
    va_end(args);
    r.consumed = static_cast<size_t>(cursor - text);
    return r;
}

TEST(Format, ReadingAWidthOrPrecision)
{
    // Text that doesn't start with a digit or '*' reads as 0 and consumes nothing, so "-5" leaves
    // its minus sign in place. 4294967297 is 2^32 + 1 and wraps to 1, with all ten digits
    // consumed.
    struct {
        const char *text;
        int value;
        size_t consumed;
        int next_argument;
    } cases[] = {
        {"123d", 123, 3, 42},
        {"*d", 42, 1, 7},
        {"d", 0, 0, 42},
        {"", 0, 0, 42},
        {"-5", 0, 0, 42},
        {"007x", 7, 3, 42},
        {"2147483647", 2147483647, 10, 42},
        // Past 2^31 the value wraps in 32 bits.
        {"4294967297", 1, 10, 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        number_read r = read_number(c.text, 42, 7);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.next_argument, c.next_argument);
    }
    // A negative argument comes back with its sign, so the caller can still tell a left-justifying
    // width or an absent precision from an ordinary value.
    EXPECT_EQ(read_number("*", -3, 7).value, -3);
}

} // namespace
