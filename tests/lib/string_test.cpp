/*
 * Exercises the efi_ string, memory-search and number-reading helpers against fixed expected
 * results. Strings are checked for length, ordering and search position, number readers for both
 * the value and how far they read. The comparison and number tests walk tables of cases, and each
 * loop names its row in a scoped trace, so a failed expectation points at the input while the
 * remaining rows still run.
 */
#include "lib/string.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(Strings, LengthsStopAtNulAndBound)
{
    EXPECT_EQ(efi_strlen(""), 0u);
    EXPECT_EQ(efi_strlen("abc"), 3u);
    // The literal is split because a hex escape takes every hex digit that follows, so an unsplit
    // b would join the escape.
    EXPECT_EQ(efi_strlen("a\xa0" "b"), 3u);
    EXPECT_EQ(efi_strnlen("abc", 2), 2u);
    EXPECT_EQ(efi_strnlen("abc", 9), 3u);
    EXPECT_EQ(efi_strnlen("abc", 0), 0u);
    // The bound is respected: no byte past it is read (ASan guards the array).
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(efi_strnlen(unterminated, sizeof unterminated), 3u);
    // Length counts 16-bit units, not characters: the surrogate pair adds two, giving 1 + 2 = 3.
    const CHAR16 wide[] = {u'a', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(efi_strlen16(wide), 3u);
}

struct compare_case {
    const char *a;
    const char *b;
    // Must stay within both arrays, terminator included, because efi_memcmp gets the same n and
    // does not stop at a NUL. For "abc" against "ab", n = 3 compares 'c' with the terminator and
    // gives 1.
    size_t n;
    int full;    // efi_strcmp
    int bounded; // efi_strncmp and efi_memcmp over n bytes
};

TEST(Strings, ComparisonsGiveMinusOneZeroOrOne)
{
    const compare_case cases[] = {
        {"abc", "abc", 4, 0, 0},
        {"abc", "abd", 4, -1, -1},
        {"abd", "abc", 4, 1, 1},
        {"ab", "abc", 2, -1, 0},
        {"abc", "ab", 3, 1, 1},
        {"", "", 1, 0, 0},
        {"a", "z", 0, -1, 0},
        // Bytes compare as unsigned: 0xE9 is above 'z', far apart values still give 1.
        {"\xe9", "z", 1, 1, 1},
        {"z", "\xff", 1, -1, -1},
        {"\x01", "\xff", 1, -1, -1},
    };
    for (const compare_case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n);
        EXPECT_EQ(efi_strcmp(c.a, c.b), c.full);
        EXPECT_EQ(efi_strncmp(c.a, c.b, c.n), c.bounded);
        EXPECT_EQ(efi_memcmp(c.a, c.b, c.n), c.bounded);
    }
}

TEST(Strings, StrncmpStopsAtFirstNul)
{
    // Bytes after a shared NUL are not part of the strings.
    const char a[] = {'a', 0, 'x'};
    const char b[] = {'a', 0, 'y'};
    EXPECT_EQ(efi_strncmp(a, b, 3), 0);
    // The memory compare carries on past the shared NUL and finds 'x' below 'y'.
    EXPECT_EQ(efi_memcmp(a, b, 3), -1);
}

TEST(Strings, SearchesFindFirstLastAndTerminator)
{
    const char *s = "a,b,c";
    EXPECT_EQ(efi_strchr(s, ','), s + 1);
    EXPECT_EQ(efi_strrchr(s, ','), s + 3);
    EXPECT_EQ(efi_strchr(s, 'q'), nullptr);
    EXPECT_EQ(efi_strrchr(s, 'q'), nullptr);
    // The terminator counts as part of the string, so searching for it gives the end, s + 5,
    // rather than null.
    EXPECT_EQ(efi_strchr(s, '\0'), s + 5);
    EXPECT_EQ(efi_strrchr(s, '\0'), s + 5);
    const char *latin = "x\xa0y";
    // The argument is the int 160, while a plain char holding this byte may be negative, so a
    // match needs both sides brought to one type.
    EXPECT_EQ(efi_strchr(latin, 0xa0), latin + 1);
    EXPECT_EQ(efi_memchr(s, 'c', 5), s + 4);
    // Four bytes cover offsets 0 to 3, and 'c' sits at 4.
    EXPECT_EQ(efi_memchr(s, 'c', 4), nullptr);
    EXPECT_EQ(efi_memchr(latin, 0xa0, 3), latin + 1);
}

struct number_case {
    const char *text;
    int base;
    uint64_t value;
    // Offset of the end pointer from text; 0 means end was set back to the start.
    size_t consumed;
};

TEST(Numbers, UnsignedReaderFollowsTheBaseRules)
{
    // Overflow keeps the low 64 bits and still consumes all the digits: 0x10000000000000001 is
    // 2^64 + 1, which leaves 1 after 19 characters.
    const number_case cases[] = {
        {"0", 0, 0, 1},
        {"42", 0, 42, 2},
        {"42abc", 0, 42, 2},
        {"0x1f", 0, 31, 4},
        {"0X1F,", 0, 31, 4},
        {"0xg", 0, 0, 1},   // no hex digit after the prefix: the 0 is octal
        {"0x", 0, 0, 1},
        {"010", 0, 8, 3},
        {"08", 0, 0, 1},    // octal stops at the 8
        {"0777", 0, 511, 4},
        {"", 0, 0, 0},
        {"x", 0, 0, 0},
        {" 5", 0, 0, 0},    // no blanks skipped
        {"+5", 0, 0, 0},    // no sign taken
        {"-5", 0, 0, 0},
        {"1024x768", 10, 1024, 4},
        {"0x10", 10, 0, 1},
        {"0123", 10, 123, 4},
        {"ff", 16, 255, 2},
        {"0xff", 16, 255, 4},
        {"0xz", 16, 0, 1},
        {"z", 36, 35, 1},
        {"102", 2, 2, 2},
        {"18446744073709551615", 0, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},   // wraps silently
        {"0x10000000000000001", 0, 1, 19},
        {"123", 1, 0, 0},   // no such base: nothing read
        {"123", 37, 0, 0},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        char *end = nullptr;
        EXPECT_EQ(efi_strtoul(c.text, &end, c.base), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(efi_strtoul(c.text, nullptr, c.base), c.value);
    }
}

struct signed_case {
    const char *text;
    int64_t value;
    size_t consumed;
};

TEST(Numbers, SignedReaderNegatesAfterMinus)
{
    // The last row is 2^64 - 1, whose 64 bits read as signed are -1; there is no clamping to
    // INT64_MAX.
    const signed_case cases[] = {
        {"-5", -5, 2},
        {"5", 5, 1},
        {"-0x10", -16, 5},
        {"-010", -8, 4},
        {"-", 0, 0},        // no digits: ends where it began, the '-' included
        {"-x", 0, 0},
        {"--5", 0, 0},
        {"+5", 0, 0},
        {"-9223372036854775808", INT64_MIN, 20},
        {"18446744073709551615", -1, 20},
    };
    for (const signed_case &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        // Base 0 lets the prefix rules apply after the minus, so "-0x10" gives -16 over 5
        // characters.
        EXPECT_EQ(efi_strtol(c.text, &end, 0), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    }
}

} // namespace
