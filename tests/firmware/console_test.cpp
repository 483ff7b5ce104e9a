/*
 * These tests drive the console writers and the levelled log call against a fake firmware and
 * compare the exact OutputString calls that result. A message passes through the level check, a
 * formatter with a 255-byte limit, UTF-8 decoding and chunking before it reaches the recorded
 * output. The threshold is a global, so a test that depends on it sets it first, and output is
 * cleared between cases. The last group takes the console away piece by piece and expects the
 * printing calls to return normally without any output.
 */
#include "firmware/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/options.h"
#include "firmware/system.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

using units = std::u16string;
using calls = std::vector<units>;

struct Console : FirmwareTest {
    // One element for each OutputString call, so tests can see where the text was split and not
    // only what was printed.
    const calls &written() { return fw.output_calls(); }
};

// ---- levelled messages ----------------------------------------------------

struct level_case {
    // Expected calls and return value of one message. The return value counts the formatted text
    // only, without the prefix and before line feeds are expanded: "Mode 1\n" returns 7 although
    // eight units are written.
    const char *format;
    int32_t threshold;
    calls expected;
    int returns;
};

TEST_F(Console, HeaderAndThresholdDecideWhatIsPrinted)
{
    // A levelled message prints when its level is below the threshold: level 0 shows at 1 but not
    // at 0, and level 7 shows at 8 but not at 7. A suppressed message returns 0. Unlevelled and
    // continued text goes out without the prefix.
    const level_case cases[] = {
        {log_level_info "hello", 5, {}, 0},
        {log_level_info "hello", 10, {u"EFI stub: ", u"hello"}, 5},
        {log_level_error "ERROR: x", 5, {u"EFI stub: ", u"ERROR: x"}, 8},
        {log_level_warning "WARNING: x", 5, {u"EFI stub: ", u"WARNING: x"}, 10},
        {log_level_error "ERROR: x", 3, {}, 0},
        {log_level_warning "WARNING: x", 3, {}, 0},
        {log_level_info "hello", 3, {}, 0},
        {"Mode 1\n", 3, {u"Mode 1\r\n"}, 7},
        {"Mode 1\n", 5, {u"Mode 1\r\n"}, 7},
        {log_level_continue "more", 3, {u"more"}, 4},
        {log_level_continue "more", 0, {u"more"}, 4},
        // Level digits beyond 7 start no header: the bytes reach the console.
        {"\x01" "8text", 0, {u"\x01" "8text"}, 6},
        {"\x01" "9text", 10, {u"\x01" "9text"}, 6},
        {"\x01" "0zero", 1, {u"EFI stub: ", u"zero"}, 4},
        {"\x01" "0zero", 0, {}, 0},
        {"\x01" "7seven", 8, {u"EFI stub: ", u"seven"}, 5},
        {"\x01" "7seven", 7, {}, 0},
        // The compare is signed: unlevelled text passes every threshold above -1.
        {"plain", 0, {u"plain"}, 5},
        {"plain", -1, {}, 0},
        // A levelled message that formats to nothing still shows the prefix.
        {log_level_error "", 5, {u"EFI stub: "}, 0},
        {"", 5, {}, 0},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format '" << c.format << "' threshold " << c.threshold);
        fw.clear_output();
        // log_threshold is a global that the message call reads, so it must be set before each
        // call.
        log_threshold = c.threshold;
        EXPECT_EQ(efi_log_message(c.format), c.returns);
        EXPECT_EQ(written(), c.expected);
    }
}

TEST_F(Console, MessagesAreFormatted)
{
    log_threshold = 10;
    // The result "n=-3, abc" has 9 characters, which is the return value. The prefix is a separate
    // write and is not counted.
    EXPECT_EQ(efi_log_message(log_level_info "%s=%d, %lx", "n", -3, 0xabcul), 9);
    EXPECT_EQ(written(), (calls{u"EFI stub: ", u"n=-3, abc"}));
    fw.clear_output();
    // Header bytes are passed over before formatting, so a '%' right after them works.
    EXPECT_EQ(efi_log_message(log_level_error "%u%%", 7u), 2);
    EXPECT_EQ(written(), (calls{u"EFI stub: ", u"7%"}));
}

TEST_F(Console, LongResultsAreCutAt255BytesWithANotice)
{
    // Exactly 255 bytes is the longest text that still fits, so it returns its length and brings
    // no notice.
    std::string exactly(255, 'a');
    EXPECT_EQ(efi_log_message("%s", exactly.c_str()), 255);
    EXPECT_EQ(fw.output(), exactly);

    fw.clear_output();
    std::string over(256, 'b');
    // One byte over the limit gives -1 instead of a length, yet the first 255 bytes are still
    // printed.
    EXPECT_EQ(efi_log_message("%s", over.c_str()), -1);
    EXPECT_EQ(fw.output(), std::string(255, 'b') + "[Message truncated]\r\n");
    // The notice is a write of its own, after the text's chunks.
    EXPECT_EQ(written().back(), u"[Message truncated]\r\n");

    fw.clear_output();
    // The limit applies to the formatted text alone: the prefix comes on top of the 255 bytes and
    // does not shorten them.
    EXPECT_EQ(efi_log_message(log_level_error "%s%s", over.c_str(), over.c_str()), -1);
    EXPECT_EQ(fw.output(), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_F(Console, ACutNeverLeavesHalfAUtf8SequenceOfAWideArgument)
{
    // 253 ASCII bytes and a euro sign: the sequence would end at byte 256.
    std::string head(253, 'c');
    static const CHAR16 euro[] = u"\u20ac";
    // The euro sign takes three UTF-8 bytes, 253 + 3 = 256, one more than fits. The formatter
    // drops the whole character, so the output stops at 253 bytes instead of filling the last two
    // with a fragment.
    EXPECT_EQ(efi_log_message("%s%ls", head.c_str(), euro), -1);
    EXPECT_EQ(fw.output(), head + "[Message truncated]\r\n");
}

// ---- UTF-8 to UTF-16 --------------------------------------------------------

struct utf8_case {
    std::string bytes;
    units expected;
};

TEST_F(Console, Utf8IsDecodedAndInvalidBytesShowAsLatin1)
{
    // Valid sequences become one unit or a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper ten bits give D83D and lower ten DE00. An invalid sequence loses only its first byte,
    // shown as the character of the same value, and decoding goes on with the byte after it. That
    // is why a valid é after a broken emoji still decodes.
    const utf8_case cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xD83D\xDE00"},
        {"\xf0\x9d\xa0\x80", u"\xD836\xDC00"},
        {"\xf4\x8f\xbf\xbf", u"\xDBFF\xDFFF"},
        {"\xc2\x80", u"\u0080"},
        {"\xdf\xbf", u"\u07ff"},
        {"\xe0\xa0\x80", u"\u0800"},
        {"\xef\xbf\xbf", u"\xFFFF"},
        {"\xed\x9f\xbf", u"\uD7FF"},
        {"\xee\x80\x80", u"\uE000"},
        // Overlong forms.
        {"\xc0\xaf", u"\u00c0\u00af"},
        {"\xc1\xbf", u"\u00c1\u00bf"},
        {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},
        {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
        // Surrogates encoded directly.
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},
        // Beyond U+10FFFF.
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        {"\xf7\xbf\xbf\xbf", u"\u00f7\u00bf\u00bf\u00bf"},
        {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
        {"\xff\xfe", u"\u00ff\u00fe"},
        // Broken sequences: decoding resumes at the next byte.
        {"\xc3" "A", u"\u00c3A"},
        {"\xc3", u"\u00c3"},
        {"\xe2\x82", u"\u00e2\u0082"},
        {"\xe2\x82" "A", u"\u00e2\u0082A"},
        {"\xf0\x9f\x98", u"\u00f0\u009f\u0098"},
        {"\xf0\x9f\x98\xc3\xa9", u"\u00f0\u009f\u0098\u00e9"},
        {"\x80\xbf", u"\u0080\u00bf"},
        {"\xe2\n", u"\u00e2\r\n"},
    };
    for (const utf8_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        fw.clear_output();
        efi_write_console_utf8(c.bytes.c_str());
        // Also requires a single call for each text, since all of them are far below the chunk
        // limit.
        EXPECT_EQ(written(), calls{c.expected});
    }
}

TEST_F(Console, DecodingReadsNothingPastTheTerminator)
{
    // The text ends inside a sequence at the end of a heap block of exact
    // size, so a read past the NUL would be caught by ASan.
    for (const char *tail : {"\xf0", "\xf0\x9f", "\xf0\x9f\x98", "\xe2", "\xe2\x82", "\xc3"}) {
        std::string s(tail);
        char *exact = new char[s.size() + 1];
        memcpy(exact, s.c_str(), s.size() + 1);
        fw.clear_output();
        efi_write_console_utf8(exact);
        EXPECT_EQ(written().size(), 1u);
        // None of these bytes completes a sequence, so each shows as one unit and the unit count
        // equals the byte count.
        EXPECT_EQ(written()[0].size(), s.size());
        delete[] exact;
    }
}

// ---- chunks ---------------------------------------------------------------

TEST_F(Console, TextGoesOutInChunksOfAtMost126Characters)
{
    // A call is closed once it holds at least 126 units, and a character is never split. With 125
    // letters a line feed still starts in the first call and brings it to 127; with 124 letters
    // the first line feed fills it to exactly 126, so the second one opens a new call.
    struct {
        std::string text;
        std::vector<size_t> unit_counts;
    } cases[] = {
        {"", {}},
        {std::string(126, 'a'), {126}},
        {std::string(127, 'a'), {126, 1}},
        {std::string(300, 'a'), {126, 126, 48}},
        {std::string(252, 'a'), {126, 126}},
        // A line feed or a pair that crosses 126 stays in its call: 127 units.
        {std::string(125, 'a') + "\n", {127}},
        {std::string(125, 'a') + "\nb", {127, 1}},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80" "b", {127, 1}},
        {std::string(126, 'a') + "\n", {126, 2}},
        {std::string(124, 'a') + "\n\n", {126, 2}},
        // A CR of the text's own may end a call; the line feed after it brings its own CR.
        {std::string(125, 'a') + "\r\n", {126, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        fw.clear_output();
        efi_write_console_utf8(c.text.c_str());
        std::vector<size_t> got;
        for (const units &u : written())
            got.push_back(u.size());
        EXPECT_EQ(got, c.unit_counts);
    }
    // The chunks together are the whole text.
    fw.clear_output();
    // Each repeat is four characters but six units (x, é, CR, LF and a pair), so the text makes
    // 600 units and must spread over several calls.
    std::string mixed;
    for (int i = 0; i < 100; i++)
        mixed += "x\xc3\xa9\n\xf0\x9f\x98\x80";
    efi_write_console_utf8(mixed.c_str());
    units joined;
    for (const units &u : written()) {
        EXPECT_LE(u.size(), 127u);
        // No call ends between the halves of a pair or between CR and LF.
        EXPECT_NE(u.back(), u'\r');
        // The mask keeps the top six bits, which are 0xD800 for the first half of a pair. A call
        // ending there would leave the second half to the next call.
        EXPECT_NE(u.back() & 0xFC00, 0xD800);
        joined += u;
    }
    units expected;
    for (int i = 0; i < 100; i++)
        expected += u"x\u00e9\r\n\xD83D\xDE00";
    EXPECT_EQ(joined, expected);
}

TEST_F(Console, OutputStringFailuresAreIgnored)
{
    fw.fail("OutputString", EFI_DEVICE_ERROR);
    efi_write_console_utf8(std::string(200, 'z').c_str());
    // 200 characters need two calls, 126 and 74. The second is made although the first failed.
    EXPECT_EQ(fw.count("OutputString"), 2u);
    log_threshold = 10;
    EXPECT_EQ(efi_log_message(log_level_info "abc"), 3);
    // Two more calls, one for the prefix and one for the text. The return value is still the text
    // length, so callers do not learn of console errors.
    EXPECT_EQ(fw.count("OutputString"), 4u);
}

TEST_F(Console, Utf16TextIsPassedThroughUnchanged)
{
    // The line feed gets no CR and the unpaired surrogate is not replaced: UTF-16 text skips the
    // conversion that UTF-8 text goes through, and goes out in one call.
    const CHAR16 text[] = u"a\nb\xD800";
    efi_write_console_utf16(text);
    EXPECT_EQ(written(), calls{units(u"a\nb\xD800")});
}

// ---- no console -----------------------------------------------------------

TEST_F(Console, WithoutConsoleOutputPrintingDoesNothing)
{
    fw.set_console_out(false);
    efi_write_console_utf8("hello\n");
    efi_write_console_utf16(u"hello");
    // Formatting still happens without a console, so the results are those of a printed message: 8
    // for "ERROR: 1", and -1 for text over the limit.
    EXPECT_EQ(efi_log_message(log_level_error "ERROR: %d", 1), 8);
    EXPECT_EQ(efi_log_message("%s", std::string(300, 'q').c_str()), -1);
    EXPECT_EQ(fw.count("OutputString"), 0u);
}

TEST_F(Console, AConsoleWithoutOutputStringIsPassedOver)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.con_out();
    // Saved so the fake's console is whole again before the fixture is torn down.
    auto saved = out->OutputString;
    out->OutputString = nullptr;
    efi_write_console_utf8("hello");
    efi_write_console_utf16(u"hello");
    EXPECT_EQ(efi_log_message(log_level_error "ERROR"), 5);
    out->OutputString = saved;
    EXPECT_EQ(fw.count("OutputString"), 0u);
}

TEST_F(Console, NullTextsPrintNothing)
{
    efi_write_console_utf8(nullptr);
    efi_write_console_utf16(nullptr);
    // A null format counts as an empty message and returns 0, not an error.
    EXPECT_EQ(efi_log_message(nullptr), 0);
    EXPECT_EQ(fw.count("OutputString"), 0u);
}

TEST_F(Console, NoSystemTableYetIsPassedOver)
{
    // fw_system_table is a global shared with the fixture, so it must be put back before the
    // fake's records are checked and the test ends.
    EFI_SYSTEM_TABLE *saved = fw_system_table;
    fw_system_table = nullptr;
    efi_write_console_utf8("hello");
    EXPECT_EQ(efi_log_message(log_level_error "ERROR"), 5);
    fw_system_table = saved;
    EXPECT_EQ(fw.count("OutputString"), 0u);
}

} // namespace
