// The image's C-named routines, built here under other names so that they
// can run beside the host's own C library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/system.h"
#include "testing/fake_firmware/fake_firmware.h"

#define STUB_TARGET 1
// The macros rename the definitions in libc.cpp as it is included. The standard headers come first
// so that their own declarations keep the real names, and the #undefs afterwards make a plain
// memcpy in the tests mean the host's.
#define memcpy libc_memcpy
#define memmove libc_memmove
#define memset libc_memset
#define memcmp libc_memcmp
#define memchr libc_memchr
#define strlen libc_strlen
#define strnlen libc_strnlen
#define strcmp libc_strcmp
#define strncmp libc_strncmp
#define strchr libc_strchr
#define strrchr libc_strrchr
#include "lib/libc.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef memchr
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strchr
#undef strrchr
#undef STUB_TARGET

namespace {

// Because 7 is odd, the values do not repeat within 256 bytes, so a byte copied from the wrong
// offset shows up.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

TEST(Libc, MemmoveHandlesEveryOverlap)
{
    for (size_t n : {0u, 1u, 5u, 31u}) {
        // A positive shift needs a copy from the end and a negative one from the start, or source
        // bytes are overwritten before they are read. The extremes touch bytes 7 to 55, inside the
        // 64-byte buffer.
        for (int shift = -9; shift <= 9; shift++) {
            SCOPED_TRACE(testing::Message() << "n " << n << " shift " << shift);
            std::vector<unsigned char> ours = pattern(64), theirs = pattern(64);
            unsigned char *src = ours.data() + 16;
            void *r = libc_memmove(src + shift, src, n);
            EXPECT_EQ(r, src + shift);
            memmove(theirs.data() + 16 + shift, theirs.data() + 16, n);
            // Comparing whole buffers also catches writes outside the moved range.
            EXPECT_EQ(ours, theirs);
        }
    }
}

TEST(Libc, CopyAndFill)
{
    std::vector<unsigned char> src = pattern(40), dst(48, 0xEE);
    EXPECT_EQ(libc_memcpy(dst.data() + 4, src.data(), 40), dst.data() + 4);
    EXPECT_EQ(0, memcmp(dst.data() + 4, src.data(), 40));
    // The copy fills bytes 4 to 43, so 3 and 44 are the neighbours that must keep their filler.
    EXPECT_EQ(dst[3], 0xEE);
    EXPECT_EQ(dst[44], 0xEE);
    // Only the low byte of the value counts, so 0x1AB stores 0xAB. Bytes 1 to 5 change, and byte 6
    // still holds src[2] from the copy.
    EXPECT_EQ(libc_memset(dst.data() + 1, 0x1AB, 5), dst.data() + 1);
    EXPECT_EQ(std::vector<unsigned char>(dst.begin(), dst.begin() + 7),
              (std::vector<unsigned char>{0xEE, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, src[2]}));
}

struct LibcFirmware : FirmwareTest {};

TEST_F(LibcFirmware, CopiesAndFillsAreTheFirmwaresWhileItOffersBootServices)
{
    enum { boot_services, exit_called, exited, no_table_yet };
    // The result must be the same in all four states; only who does the work differs.
    for (int state : {boot_services, exit_called, exited, no_table_yet}) {
        SCOPED_TRACE(state);
        EFI_BOOT_SERVICES *saved_services = fw.system_table()->BootServices;
        EFI_SYSTEM_TABLE *saved_table = fw_system_table;
        if (state == exited)
            fw.system_table()->BootServices = nullptr;
        if (state == no_table_yet)
            fw_system_table = nullptr;
        // ExitBootServices refused the key: the table still offers boot
        // services, but none but the map and the exit may be called.
        fw_exit_started = state == exit_called;
        fw.clear_calls();

        std::vector<unsigned char> src = pattern(40), ours(48, 0xEE), theirs(48, 0xEE);
        EXPECT_EQ(libc_memcpy(ours.data() + 4, src.data(), 40), ours.data() + 4);
        // Source and destination overlap by 18 bytes here.
        EXPECT_EQ(libc_memmove(ours.data() + 6, ours.data() + 4, 20), ours.data() + 6);
        EXPECT_EQ(libc_memset(ours.data(), 0x1AB, 3), ours.data());
        memcpy(theirs.data() + 4, src.data(), 40);
        memmove(theirs.data() + 6, theirs.data() + 4, 20);
        memset(theirs.data(), 0xAB, 3);
        EXPECT_EQ(ours, theirs);

        // Put the globals back before the checks below, since a failing ASSERT_EQ leaves the test
        // at once and would leave them altered.
        fw.system_table()->BootServices = saved_services;
        fw_system_table = saved_table;
        fw_exit_started = 0;
        const auto copies = fw.calls("CopyMem");
        const auto fills = fw.calls("SetMem");
        if (state == boot_services) {
            const auto at = [&](size_t i) { return reinterpret_cast<uint64_t>(ours.data() + i); };
            ASSERT_EQ(copies.size(), 2u);
            EXPECT_EQ(copies[0].args, (std::vector<uint64_t>{at(4), reinterpret_cast<uint64_t>(src.data()), 40}));
            EXPECT_EQ(copies[1].args, (std::vector<uint64_t>{at(6), at(4), 20}));
            ASSERT_EQ(fills.size(), 1u);
            // SetMem takes the size before the value, the reverse of memset, and the value arrives
            // already cut to a byte.
            EXPECT_EQ(fills[0].args, (std::vector<uint64_t>{at(0), 3, 0xAB}));
        } else {
            // No firmware call was recorded although the buffers matched, so the routines moved
            // the bytes themselves.
            EXPECT_TRUE(copies.empty());
            EXPECT_TRUE(fills.empty());
        }
    }
}

// C fixes only the sign of a comparison result, so the magnitudes of the two libraries may differ.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Libc, ComparisonsAndSearchesMatchTheCLibrary)
{
    // The bytes above 0x7f check that comparison is unsigned: "\xe9" must sort after "\x7f" even
    // where char is signed. The last text must behave as "abc" because strings end at the first
    // null.
    const char *texts[] = {"", "a", "ab", "abc", "abd", "b", "\xe9", "\x7f", "a\xff", "abc\0x"};
    for (const char *a : texts) {
        for (const char *b : texts) {
            SCOPED_TRACE(testing::Message() << '"' << a << "\" \"" << b << '"');
            EXPECT_EQ(sign(libc_strcmp(a, b)), sign(strcmp(a, b)));
            for (size_t n = 0; n < 5; n++)
                EXPECT_EQ(sign(libc_strncmp(a, b, n)), sign(strncmp(a, b, n)));
            // One more than the shorter length takes in its terminator and stays inside both
            // arrays. For "ab" and "abc" n is 3, so the null meets 'c' and they differ.
            size_t n = std::min(strlen(a), strlen(b)) + 1;
            EXPECT_EQ(sign(libc_memcmp(a, b, n)), sign(memcmp(a, b, n)));
        }
        EXPECT_EQ(libc_strlen(a), strlen(a));
        for (size_t n = 0; n < 5; n++)
            EXPECT_EQ(libc_strnlen(a, n), strnlen(a, n));
        // Searching for 0 must find the terminator, and 0xe9 comes as a positive int that must
        // still match a char that may be negative.
        for (int c : {0, int('a'), int('b'), int('c'), 0xe9, 0xff, int('z')}) {
            EXPECT_EQ(libc_strchr(a, c), strchr(a, c));
            EXPECT_EQ(libc_strrchr(a, c), strrchr(a, c));
            EXPECT_EQ(libc_memchr(a, c, strlen(a) + 1), memchr(a, c, strlen(a) + 1));
        }
    }
    // No text above repeats a character, so only this one, with 'b' at 1 and 4, tells the first
    // match from the last.
    const char repeated[] = "abcabc";
    EXPECT_EQ(libc_strrchr(repeated, 'b'), repeated + 4);
    EXPECT_EQ(libc_strchr(repeated, 'b'), repeated + 1);
}

} // namespace
