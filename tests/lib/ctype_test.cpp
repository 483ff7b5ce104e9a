/*
 * Sweeps the byte values 0 to 255 through the character class functions and compares each answer
 * with ranges written out in the tests. A table of chosen Latin-1 characters then pins down case
 * mapping, where plain ranges are not enough. The tests share no state, so their order does not
 * matter.
 */
#include "lib/ctype.h"

#include <gtest/gtest.h>

namespace {

TEST(CharacterTable, BlanksAreNineToThirteenSpaceAndNoBreakSpace)
{
    for (int c = 0; c < 256; c++) {
        bool blank = (c >= 9 && c <= 13) || c == 32 || c == 160;
        EXPECT_EQ(efi_isspace(c), blank) << c;
    }
    // Values are taken as bytes, as a signed char holding 160 would arrive.
    EXPECT_TRUE(efi_isspace(static_cast<char>(0xa0)));
    // 416 has the low byte 160, so the bits above the byte must be dropped before the lookup.
    EXPECT_TRUE(efi_isspace(160 + 256));
}

TEST(CharacterTable, DigitsAndHexDigits)
{
    for (int c = 0; c < 256; c++) {
        bool digit = c >= '0' && c <= '9';
        bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(efi_isdigit(c), digit) << c;
        EXPECT_EQ(efi_isxdigit(c), hex) << c;
    }
}

TEST(CharacterTable, EveryByteHasOneConsistentClass)
{
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        // Adding the results counts classes only if each function returns exactly 0 or 1. The two
        // spaces are added by hand because they fall in none of the three classes, while tab is
        // blank but counts as a control.
        int classes = efi_iscntrl(c) + efi_ispunct(c) + efi_isalnum(c) + (c == 32 || c == 160);
        EXPECT_EQ(classes, 1);
        EXPECT_FALSE(efi_isupper(c) && efi_islower(c));
        EXPECT_EQ(efi_isalpha(c), efi_isupper(c) || efi_islower(c));
        EXPECT_EQ(efi_isgraph(c), efi_isalnum(c) || efi_ispunct(c));
        EXPECT_EQ(efi_isprint(c), efi_isgraph(c) || c == 32 || c == 160);
    }
}

TEST(CharacterTable, Latin1LettersAndCaseMapping)
{
    // 0xD7 and 0xF7 sit 0x20 apart inside the letter ranges, so a bare range check would wrongly
    // map one to the other.
    struct { int c; bool upper; bool lower; int lowered; int raised; } cases[] = {
        {'A', true, false, 'a', 'A'},
        {'z', false, true, 'z', 'Z'},
        {'5', false, false, '5', '5'},
        {0xC0, true, false, 0xE0, 0xC0},  // A grave
        {0xDE, true, false, 0xFE, 0xDE},  // thorn
        {0xD7, false, false, 0xD7, 0xD7}, // multiplication sign
        {0xF7, false, false, 0xF7, 0xF7}, // division sign
        {0xE9, false, true, 0xE9, 0xC9},  // e acute
        {0xDF, false, true, 0xDF, 0xDF},  // sharp s has no capital here
        {0xFF, false, true, 0xFF, 0xFF},  // y diaeresis neither
        {0xA0, false, false, 0xA0, 0xA0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(efi_isupper(c.c), c.upper);
        EXPECT_EQ(efi_islower(c.c), c.lower);
        EXPECT_EQ(efi_tolower(c.c), c.lowered);
        EXPECT_EQ(efi_toupper(c.c), c.raised);
    }
    // A capital must survive the round trip, as 0xC0 does through 0xE0, so no two capitals may
    // share a small letter.
    for (int c = 0; c < 256; c++)
        if (efi_isupper(c))
            EXPECT_EQ(efi_toupper(efi_tolower(c)), c) << c;
}

TEST(CharacterTable, ControlsAreC0DelAndC1)
{
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(efi_iscntrl(c), c < 32 || (c >= 127 && c < 160)) << c;
}

} // namespace
