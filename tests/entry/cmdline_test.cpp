// The command line made from the UTF-16 load options: measurement first,
// conversion up to the first NUL or line feed, the 2047-byte limit with its
// cut, and the string's life through the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi/tcg2.h"
#include "entry/cmdline.h"
#include "entry/options.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

std::vector<uint8_t> raw(const std::u16string &text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

struct recording_tcg2 {
    EFI_TCG2_PROTOCOL protocol{};
    std::vector<std::vector<uint8_t>> measured; // the data of each call
    std::vector<uint32_t> tags;

    recording_tcg2()
    {
        protocol.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL *self, UINT64, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                         EFI_TCG2_EVENT *event) -> EFI_STATUS {
            auto *fake = reinterpret_cast<recording_tcg2 *>(self);
            const auto *bytes = reinterpret_cast<const uint8_t *>(data);
            fake->measured.emplace_back(bytes, bytes + size);
            uint32_t tag;
            std::memcpy(&tag, event->Event, sizeof(tag));
            fake->tags.push_back(tag);
            return EFI_SUCCESS;
        };
    }
};

const std::string too_long_message(int cut)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(cut) + " bytes\r\n";
}

struct CmdlineTest : FirmwareTest {
    recording_tcg2 tcg2;
    CmdlineTest() { fw.install_protocol(nullptr, &tcg2.protocol); }

    EFI_LOADED_IMAGE_PROTOCOL *image_with(const std::vector<uint8_t> &bytes)
    {
        return fw.loaded_image(fw.add_loaded_image_raw(bytes));
    }

    // Converts and returns the string, checking that it lies in a pool block of its own.
    std::string fetch(EFI_LOADED_IMAGE_PROTOCOL *image, size_t *block = nullptr)
    {
        char *line = efi_fetch_load_options(image);
        EXPECT_NE(line, nullptr);
        if (!line)
            return "<null>";
        std::string text(line);
        bool found = false;
        for (const auto &p : fw.outstanding_pool()) {
            if (p.address == line) {
                found = true;
                EXPECT_EQ(p.type, EfiLoaderData);
                EXPECT_LE(text.size() + 1, p.size);
                if (block)
                    *block = p.size;
            }
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
        return text;
    }
};

// ---- conversion ----------------------------------------------------------------

TEST_F(CmdlineTest, ConvertsUpToTheFirstNulOrLineFeed)
{
    const struct {
        std::u16string units; // all of LoadOptions, no NUL added
        std::string line;
        size_t block;         // pool bytes: the measured length plus one
    } cases[] = {
        {u"nokaslr quiet", "nokaslr quiet", 14},
        {std::u16string(u"nokaslr quiet\0junk", 18), "nokaslr quiet", 14},
        {u"nokaslr\nquiet", "nokaslr", 8},
        {u"\nquiet", "", 1},
        {std::u16string(u"\0quiet", 6), "", 1},
        {u"caf\u00e9", "caf\xc3\xa9", 6},
        {u"\u20ac", "\xe2\x82\xac", 4},
        {u"\U0001F600!", "\xf0\x9f\x98\x80!", 6},
        {u"a\xdc00" u"b", "a\xef\xbf\xbd" "b", 6},      // lone low surrogate
        {u"a\xd800" u"b", "a\xef\xbf\xbd" "b", 6},      // unpaired high surrogate
        {u"a\xd800", "a", 2},                           // high surrogate as the last unit
        // An unpaired high surrogate right before the end counts 3 bytes,
        // but the conversion stops before it.
        {u"a\xd800\n", "a", 5},
        {u"\"a b\" c", "\"a b\" c", 8},
        {u"\t\x0b\x0c\r \x7f", "\t\x0b\x0c\r \x7f", 7},
    };
    for (const auto &c : cases) {
        size_t block = 0;
        EXPECT_EQ(fetch(image_with(raw(c.units)), &block), c.line);
        EXPECT_EQ(block, c.block);
    }
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(CmdlineTest, MeasuresAllRawBytesFirst)
{
    std::vector<uint8_t> bytes = raw(u"quiet\nnokaslr");
    bytes.push_back(0x41); // an odd last byte
    auto *image = image_with(bytes);
    fw.clear_calls();
    EXPECT_EQ(fetch(image), "quiet");
    ASSERT_EQ(tcg2.measured.size(), 1u);
    EXPECT_EQ(tcg2.measured[0], bytes);
    EXPECT_EQ(tcg2.tags, std::vector<uint32_t>{0x8F3B22ED});
    // The measurement comes before the string's allocation.
    auto order = fw.sequence({"LocateProtocol", "AllocatePool"});
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "LocateProtocol");
    EXPECT_EQ(order[1], "AllocatePool"); // the event record
    EXPECT_EQ(order[2], "AllocatePool"); // the string
}

TEST_F(CmdlineTest, AnOddLastByteIsNotConverted)
{
    std::vector<uint8_t> bytes = raw(u"ab");
    bytes.push_back('c');
    EXPECT_EQ(fetch(image_with(bytes)), "ab");
}

TEST_F(CmdlineTest, EmptyOrMissingOptionsAreNotMeasured)
{
    EXPECT_EQ(fetch(image_with({})), "");
    auto *image = image_with(raw(u"quiet"));
    image->LoadOptions = nullptr;
    EXPECT_EQ(fetch(image), "");
    EXPECT_TRUE(tcg2.measured.empty());
    EXPECT_EQ(log_threshold, 5);
}

TEST_F(CmdlineTest, LongLinesAreCutAtTheLastUnquotedBlank)
{
    const std::u16string a2040(2040, u'a');
    const struct {
        std::u16string units;
        size_t length;   // bytes of the result
        int message_cut; // -1: no message
    } cases[] = {
        {std::u16string(2047, u'a'), 2047, -1},
        {std::u16string(2047, u'a') + u'\n' + std::u16string(100, u'b'), 2047, -1},
        {std::u16string(2048, u'a'), 0, 0},
        {std::u16string(5000, u'a'), 0, 0},
        {a2040 + u" bcdefghij", 2040, 2040},
        {a2040 + u" b\tc", 2044, -1},                                        // 2044 bytes: fits
        {a2040 + u" bcdef\tghi", 2046, 2046},                               // the tab is the last blank
        {u"x \"" + std::u16string(2100, u'a') + u" b c\"", 1, 1},           // blanks inside quotes don't count
        {u"x \"" + std::u16string(1000, u'a') + u" " + std::u16string(1200, u'a') + u"\"", 1, 1},
        {u"x \"a\" " + std::u16string(2100, u'a'), 5, 5},                   // a closed quote cuts again
        {u"x" + std::u16string(1022, u'\u00e9') + u" y", 2045 + 2, -1},      // 2047 bytes exactly
        {u"x " + std::u16string(1023, u'\u00e9'), 1, 1},                     // 2048 bytes
        {u"x " + std::u16string(681, u'\u20ac') + u"\U0001F600", 1, 1},      // crosses in the middle of a pair
        {u"x\xa0" + std::u16string(3000, u'a'), 0, 0},                       // 160 is no cut point here
    };
    for (const auto &c : cases) {
        fw.clear_output();
        const std::string line = fetch(image_with(raw(c.units)));
        EXPECT_EQ(line.size(), c.length) << c.units.size();
        if (c.message_cut < 0)
            EXPECT_EQ(fw.output(), "") << c.units.size();
        else
            EXPECT_EQ(fw.output(), too_long_message(c.message_cut)) << c.units.size();
        // What survives is the start of the text.
        const std::string whole = to_utf8(c.units);
        EXPECT_EQ(whole.compare(0, line.size(), line), 0);
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(CmdlineTest, FailedAllocationGivesNull)
{
    auto *image = image_with(raw(u"quiet"));
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2); // the first is the event record
    EXPECT_EQ(efi_fetch_load_options(image), nullptr);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

// ---- the whole step -------------------------------------------------------------

TEST_F(CmdlineTest, ObtainAppliesTheOptionsAndHandsOverTheString)
{
    auto *image = fw.loaded_image(fw.add_loaded_image(u"nokaslr efi=novamap \"video=efifb:auto\""));
    char *line = nullptr;
    ASSERT_EQ(efi_obtain_cmdline(image, &line), EFI_SUCCESS);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "nokaslr efi=novamap \"video=efifb:auto\"");
    EXPECT_EQ(opt_no_kaslr, 1);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(opt_video.kind, video_request_auto);
    // The event record, the string and one parser copy: a line that is not
    // empty is parsed alone, without the built-in line.
    EXPECT_EQ(fw.count("AllocatePool"), 3u);
    // Only the string is left: the parser's copy and the event record are gone.
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].address, line);
    EXPECT_EQ(pool[0].size, std::strlen(line) + 1);
    EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(CmdlineTest, AnEmptyLineAlsoParsesTheBuiltInLine)
{
    auto *image = image_with({});
    char *line = nullptr;
    ASSERT_EQ(efi_obtain_cmdline(image, &line), EFI_SUCCESS);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    // The string, then one parser copy for each line.
    EXPECT_EQ(fw.count("AllocatePool"), 3u);
    EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(CmdlineTest, ATruncatedToNothingLineStillBoots)
{
    auto *image = image_with(raw(std::u16string(3000, u'q')));
    char *line = nullptr;
    ASSERT_EQ(efi_obtain_cmdline(image, &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(fw.output(), too_long_message(0));
    EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
}

TEST_F(CmdlineTest, FailuresFreeEverythingAndLeaveTheOutputUnwritten)
{
    const struct {
        std::u16string options;
        unsigned failing_pool; // the nth AllocatePool of the step
        EFI_STATUS status;
        const char *message;
    } cases[] = {
        // 1st: the event record (the measurement only warns), 2nd: the string.
        {u"quiet", 2, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {u"nokaslr", 3, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {u"nokaslr", 3, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {u"", 4, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
    };
    for (const auto &c : cases) {
        efi_reset_boot_options();
        fw.clear_output();
        fw.clear_failures();
        auto *image = fw.loaded_image(fw.add_loaded_image(c.options));
        fw.fail("AllocatePool", c.status, c.failing_pool);
        char *line = reinterpret_cast<char *>(0x1234);
        EXPECT_EQ(efi_obtain_cmdline(image, &line), c.status);
        EXPECT_EQ(line, reinterpret_cast<char *>(0x1234));
        EXPECT_EQ(fw.output(), c.message);
        EXPECT_EQ(opt_no_kaslr, 0);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(CmdlineTest, ErrorsHaveLevelThree)
{
    // Shown at the threshold 4, hidden at 3.
    const struct {
        std::u16string options;
        unsigned failing_pool; // 0: none
        const char *message;
    } cases[] = {
        {std::u16string(2100, u'a'), 0, "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {u"quiet", 2, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {u"nokaslr", 3, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {u"", 4, "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
    };
    for (const auto &c : cases) {
        for (int32_t threshold : {4, 3}) {
            efi_reset_boot_options();
            log_threshold = threshold;
            fw.clear_output();
            fw.clear_failures();
            auto *image = fw.loaded_image(fw.add_loaded_image(c.options));
            if (c.failing_pool)
                fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, c.failing_pool);
            char *line = nullptr;
            if (efi_obtain_cmdline(image, &line) == EFI_SUCCESS)
                EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
            EXPECT_EQ(fw.output(), threshold == 4 ? c.message : "") << c.message;
        }
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(CmdlineTest, AnyStringAllocationFailureIsOutOfResources)
{
    auto *image = fw.loaded_image(fw.add_loaded_image(u"quiet"));
    fw.fail("AllocatePool", EFI_DEVICE_ERROR, 2);
    char *line = nullptr;
    EXPECT_EQ(efi_obtain_cmdline(image, &line), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(log_threshold, 5);
    EXPECT_TRUE(fw.no_leaks());
}

} // namespace
