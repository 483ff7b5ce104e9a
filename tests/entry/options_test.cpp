// The boot-option parser: whole lines against the resulting option state,
// the argument splitter, the list test, the number readers, and the working
// copy's life on the fake firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "entry/options.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// Feeds text to the boot-option parser and compares the option globals it leaves behind with an
// expected snapshot, whose member defaults are the state after a reset. A test line goes through
// the fixture to the parser, the globals are then gathered into a snapshot, and defaulted equality
// judges all its fields at once, so an option that changes by mistake fails too. The globals
// outlive a parse, so a test that applies several lines resets them in between. The splitter, list
// test and number readers are called directly, and those that take a plain char pointer get
// writable buffers.
struct option_state {
    int32_t log_threshold = 5;
    uint8_t no_kaslr = 0, no_soft_reserve = 0, no_initrd = 0;
    // Three states: 1 for "on", -1 for "off" and 0 when no mem_encrypt argument with a known word
    // was seen.
    int32_t mem_encrypt = 0;
    uint8_t no_chunk = 0, no_vamap = 0, disable_early_pci_dma = 0;
    uint32_t video_kind = video_request_none;
    bool operator==(const option_state &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// comparison. The uint8_t flags are cast to int because a stream would otherwise write them as raw
// characters.
void PrintTo(const option_state &s, std::ostream *os)
{
    *os << "{threshold " << s.log_threshold << ", nokaslr " << int(s.no_kaslr) << ", nosoftreserve "
        << int(s.no_soft_reserve) << ", noinitrd " << int(s.no_initrd) << ", mem_encrypt " << s.mem_encrypt
        << ", nochunk " << int(s.no_chunk) << ", novamap " << int(s.no_vamap) << ", early_pci_dma "
        << int(s.disable_early_pci_dma) << ", video " << s.video_kind << "}";
}

option_state current_options()
{
    // The values are matched to the members by position, so the order here must follow
    // option_state. Swapping two of the uint8_t flags would still compile. Of the video request
    // only the kind is captured; its other details are not part of the comparison.
    return {log_threshold,   opt_no_kaslr, opt_no_soft_reserve,          opt_no_initrd, opt_mem_encrypt,
            opt_no_chunk,    opt_no_vamap, opt_disable_early_pci_dma, opt_video.kind};
}

// Tests such as NullLineDoesNothing compare with the defaults without a reset of their own, so
// they rely on the options being at their defaults when a test starts.
struct OptionsTest : FirmwareTest {
    EFI_STATUS apply(const std::string &line) { return efi_apply_cmdline(line.c_str()); }
};

// ---- whole lines ---------------------------------------------------------------

struct line_case {
    const char *line;
    option_state expected;
};

option_state defaults() { return {}; }
// Expected state for lines that change nothing but the log level: 3 after "quiet", 10 after
// "debug", 5 when neither applies.
option_state threshold(int32_t t)
{
    option_state s;
    s.log_threshold = t;
    return s;
}

TEST_F(OptionsTest, LinesSetTheirOptions)
{
    // Builds an expected state from the defaults plus one edit, so a row names only what its line
    // changes and all other fields are still checked against their defaults.
    auto s = [](auto edit) {
        option_state o;
        edit(o);
        return o;
    };
    const line_case cases[] = {
        {"", defaults()},
        {"   \t \x0b\x0c\r ", defaults()},
        {"nokaslr", s([](option_state &o) { o.no_kaslr = 1; })},
        {"nokaslr=0", s([](option_state &o) { o.no_kaslr = 1; })},
        {"quiet", threshold(3)},
        {"quiet=no", threshold(3)},
        {"noinitrd", s([](option_state &o) { o.no_initrd = 1; })},
        {"noinitrd=", s([](option_state &o) { o.no_initrd = 1; })},
        {"  nokaslr\tquiet  noinitrd  ", s([](option_state &o) {
             // Leading, trailing and repeated blanks must not yield empty arguments, and a tab
             // separates as well as a space does.
             o.no_kaslr = 1;
             o.log_threshold = 3;
             o.no_initrd = 1;
         })},
        // Names are whole and exact.
        {"NOKASLR Quiet nokaslrx nokasl noinitrd2 -quiet", defaults()},
        // "--" ends the options only without a value.
        {"-- quiet", defaults()},
        {"nokaslr -- quiet noinitrd", s([](option_state &o) { o.no_kaslr = 1; })},
        {"--=x quiet", threshold(3)},
        {"--= quiet", threshold(3)},
        {"--x quiet", threshold(3)},
        // mem_encrypt: "on" wins over "off" whatever the order.
        {"mem_encrypt=on", s([](option_state &o) { o.mem_encrypt = 1; })},
        {"mem_encrypt=off", s([](option_state &o) { o.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", s([](option_state &o) { o.mem_encrypt = 1; })},
        {"mem_encrypt=on,off", s([](option_state &o) { o.mem_encrypt = 1; })},
        {"mem_encrypt=maybe", defaults()},
        {"mem_encrypt=on mem_encrypt=off", s([](option_state &o) { o.mem_encrypt = -1; })},
        {"mem_encrypt=on mem_encrypt=neither", s([](option_state &o) { o.mem_encrypt = 1; })},
        {"mem_encrypt", defaults()},
        {"mem_encrypt=ON", defaults()},
        // efi lists.
        {"efi=nochunk", s([](option_state &o) { o.no_chunk = 1; })},
        {"efi=novamap", s([](option_state &o) { o.no_vamap = 1; })},
        {"efi=nosoftreserve", s([](option_state &o) { o.no_soft_reserve = 1; })},
        {"efi=disable_early_pci_dma", s([](option_state &o) { o.disable_early_pci_dma = 1; })},
        {"efi=no_disable_early_pci_dma", defaults()},
        {"efi=debug", threshold(10)},
        {"efi=nochunk,novamap,nosoftreserve,disable_early_pci_dma,debug", s([](option_state &o) {
             // One list may carry several words, and each is acted on wherever it stands in the
             // list.
             o.no_chunk = 1;
             o.no_vamap = 1;
             o.no_soft_reserve = 1;
             o.disable_early_pci_dma = 1;
             o.log_threshold = 10;
         })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults()},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults()},
        {"efi=disable_early_pci_dma efi=nochunk", s([](option_state &o) {
             // The second list names neither of the two early_pci_dma words, so the flag set by
             // the first list survives.
             o.disable_early_pci_dma = 1;
             o.no_chunk = 1;
         })},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
         s([](option_state &o) { o.disable_early_pci_dma = 1; })},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", defaults()},
        // novamap sticks; nochunk and nosoftreserve are rewritten by every efi list.
        {"efi=novamap efi=nochunk", s([](option_state &o) {
             // novamap is only ever switched on by these lists: the second list lacks the word,
             // yet the flag stays 1.
             o.no_vamap = 1;
             o.no_chunk = 1;
         })},
        {"efi=nosoftreserve,nochunk efi=novamap", s([](option_state &o) { o.no_vamap = 1; })},
        {"efi=nosoftreserve,nochunk efi=", defaults()},
        {"efi=nosoftreserve efi", s([](option_state &o) { o.no_soft_reserve = 1; })},
        // The later of "quiet" and "debug" decides.
        {"quiet efi=debug", threshold(10)},
        {"efi=debug quiet", threshold(3)},
        // Words are whole, exact and untrimmed.
        {"efi=NOVAMAP,novama,novamapx,debugx", defaults()},
        {"efi=\"novamap ,debug\"", threshold(10)},
        {"efi=\" novamap\"", defaults()},
        {"efi=,,novamap,,", s([](option_state &o) { o.no_vamap = 1; })},
        // Blanks around '=' make three arguments, none of which applies.
        {"efi = novamap", defaults()},
        {"efi= novamap", defaults()},
        // Double quotes.
        {"\"nokaslr\"", s([](option_state &o) { o.no_kaslr = 1; })},
        {"\"efi=novamap,debug\"", s([](option_state &o) {
             // The quotes enclose name and value together. They are stripped before the name is
             // matched, so this reads the same as the unquoted form.
             o.no_vamap = 1;
             o.log_threshold = 10;
         })},
        {"efi=\"novamap,debug\" quiet", s([](option_state &o) {
             // The list sets the threshold to 10 first, then "quiet" lowers it to 3, as arguments
             // are applied from left to right.
             o.no_vamap = 1;
             o.log_threshold = 3;
         })},
        {"\"quiet", threshold(3)},
        {"\"quiet nokaslr", defaults()},
        {"foo=\"a b nokaslr quiet", defaults()},
        {"foo=\"a b\" nokaslr", s([](option_state &o) { o.no_kaslr = 1; })},
        {"x\"a b\"y nokaslr", s([](option_state &o) { o.no_kaslr = 1; })},
        {"nokaslr\"", defaults()},
        // 160 is a blank, also inside UTF-8.
        {"nokaslr\xa0quiet", s([](option_state &o) {
             // Here byte 0xa0 splits the text into two clean names. In the two rows below, the
             // other byte of the UTF-8 pair stays glued to the first name, which then matches
             // nothing, so only the second option takes effect.
             o.no_kaslr = 1;
             o.log_threshold = 3;
         })},
        {"nokaslr\xc2\xa0quiet", threshold(3)},
        {"quiet\xc3\xa0nokaslr", s([](option_state &o) { o.no_kaslr = 1; })},
        // Unknown options, including the file options, pass in silence.
        {"initrd=\\initrd.img dtb=x.dtb root=/dev/vda1 = == =quiet", defaults()},
        // video reaches its reader only with "efifb:".
        {"video=efifb:auto", s([](option_state &o) { o.video_kind = video_request_auto; })},
        {"video=efifb:list", s([](option_state &o) { o.video_kind = video_request_list; })},
        {"video=efifb", defaults()},
        {"video=efifbauto", defaults()},
        {"video=EFIFB:auto", defaults()},
        {"video=vesafb:auto", defaults()},
        {"video", defaults()},
        {"video=efifb:", defaults()},
        {"\"video=efifb:auto\"", s([](option_state &o) { o.video_kind = video_request_auto; })},
        {"video=\"efifb:auto\"", s([](option_state &o) { o.video_kind = video_request_auto; })},
    };
    for (const auto &c : cases) {
        // Options keep their values from one parse to the next; without the reset a row would also
        // see what the rows before it had set.
        efi_reset_boot_options();
        ASSERT_EQ(apply(c.line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(current_options(), c.expected) << "line: [" << c.line << "]";
    }
    // One check after the loop covers the working copies of all the lines, since a single
    // unreturned allocation would still be outstanding here.
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(OptionsTest, LaterArgumentsActOnEarlierState)
{
    // The globals are preset by hand to stand for an earlier line. An efi list that names neither
    // novamap nor an early_pci_dma word leaves both flags at 1, and an unknown mem_encrypt word
    // leaves -1 in place instead of falling back to 0.
    opt_no_kaslr = 1;
    opt_no_vamap = 1;
    opt_disable_early_pci_dma = 1;
    opt_mem_encrypt = -1;
    ASSERT_EQ(apply("efi=nochunk mem_encrypt=bogus"), EFI_SUCCESS);
    EXPECT_EQ(opt_no_kaslr, 1);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(opt_disable_early_pci_dma, 1);
    EXPECT_EQ(opt_mem_encrypt, -1);
    EXPECT_EQ(opt_no_chunk, 1);
}

// ---- the working copy ------------------------------------------------------------

TEST_F(OptionsTest, NullLineDoesNothing)
{
    // A null line counts as success, and the parser must return before it allocates a copy.
    EXPECT_EQ(efi_apply_cmdline(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(current_options(), defaults());
}

TEST_F(OptionsTest, CallersLineStaysIntactAndTheCopyIsFreed)
{
    // The splitter writes terminators into its text, so working on the caller's string would cut
    // it at the first '=' or blank. The quotes, the '=' signs and the blanks here would all show
    // such a change.
    std::string line = "\"efi=novamap,debug\" video=\"efifb:1024x768\" foo=\"a b\" -- quiet";
    const std::string before = line;
    ASSERT_EQ(efi_apply_cmdline(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(line, before);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(opt_video.kind, video_request_resolution);
    // The 10 comes from "debug" in the quoted list; "quiet" stands after "--" and must not bring
    // it down to 3.
    EXPECT_EQ(log_threshold, 10);

    auto allocs = fw.calls("AllocatePool");
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], EfiLoaderData);
    // The copy is as long as the line plus one byte for the terminator; only lines beyond the
    // parsing limit get a shorter one.
    EXPECT_EQ(allocs[0].args[1], line.size() + 1);
    EXPECT_EQ(fw.count("FreePool"), 1u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(OptionsTest, FailedCopyChangesNothingAndReturnsTheStatus)
{
    // The line names three options, yet none may take effect: the copy is made before any argument
    // is applied, so a failed allocation leaves the state as it was and there is nothing to free.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(apply("nokaslr quiet efi=novamap"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), defaults());
    EXPECT_EQ(fw.count("FreePool"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(OptionsTest, OnlyTheFirst2047BytesAreParsed)
{
    // 2040 bytes of padding, then "nokaslr" ends exactly at byte 2047.
    std::string pad = std::string(2039, 'a') + " ";
    // The 2039 letters and the blank fill 2040 bytes, and the 7 letters of "nokaslr" bring the
    // total to 2047. " quiet" starts beyond that, so the threshold stays at 5.
    ASSERT_EQ(apply(pad + "nokaslr quiet"), EFI_SUCCESS);
    EXPECT_EQ(opt_no_kaslr, 1);
    EXPECT_EQ(log_threshold, 5);
    // 2047 parsed bytes plus the terminator: the allocation is capped too, and does not grow with
    // the caller's line.
    EXPECT_EQ(fw.calls("AllocatePool").at(0).args[1], 2048u);

    // An argument straddling the limit is cut there: "nokaslrX" becomes "nokaslr".
    efi_reset_boot_options();
    ASSERT_EQ(apply(pad + "nokaslrX"), EFI_SUCCESS);
    EXPECT_EQ(opt_no_kaslr, 1);

    efi_reset_boot_options();
    // Seven bytes remain after the padding, so the argument is cut to "xnokasl", which is no
    // option. This shows the limit counts from the start of the line and keeps the front of an
    // argument.
    ASSERT_EQ(apply(pad + "xnokaslr"), EFI_SUCCESS);
    EXPECT_EQ(opt_no_kaslr, 0);
    EXPECT_TRUE(fw.no_leaks());
}

// ---- splitting one argument ------------------------------------------------------

struct split_case {
    const char *text;
    // nullopt means the argument had no value at all, while an empty string means an '=' with
    // nothing after it. "a" and "a=" must stay distinct.
    std::vector<std::pair<std::string, std::optional<std::string>>> arguments;
};

TEST(SplitNextParam, SplitsArgumentsAndStripsTheirQuotes)
{
    using arg = std::pair<std::string, std::optional<std::string>>;
    const auto none = std::nullopt;
    // Quotes toggle whether a blank splits, wherever they stand, but they are removed only at the
    // edges: an opening one before the name or value, and a closing one if the argument or value
    // opened with a quote. So a=b"c d" keeps its quotes in the value, and in "a="b c"" the second
    // quote closes the first, the blank splits, and c"" keeps both of its own. An '=' in first
    // place belongs to the name. The last row is written in pieces because b and c would extend
    // the hex escape.
    const split_case cases[] = {
        {"a", {arg{"a", none}}},
        {"a b", {arg{"a", none}, arg{"b", none}}},
        {"a  \t b  ", {arg{"a", none}, arg{"b", none}}},
        {"a=1 b=2=3", {arg{"a", "1"}, arg{"b", "2=3"}}},
        {"a=", {arg{"a", ""}}},
        {"a= b", {arg{"a", ""}, arg{"b", none}}},
        {"=a", {arg{"=a", none}}},
        {"=a=b", {arg{"=a", "b"}}},
        {"==", {arg{"=", ""}}},
        {"\"a b\" c", {arg{"a b", none}, arg{"c", none}}},
        {"\"a=b c\"", {arg{"a", "b c"}}},
        {"a=\"b c\" d", {arg{"a", "b c"}, arg{"d", none}}},
        {"a=\"b c", {arg{"a", "b c"}}},
        {"a=\"", {arg{"a", ""}}},
        {"a=\"\"", {arg{"a", ""}}},
        {"\"", {arg{"", none}}},
        {"\"\" x", {arg{"", none}, arg{"x", none}}},
        {"\"a", {arg{"a", none}}},
        {"\"a b", {arg{"a b", none}}},
        {"\"a=\"b\"", {arg{"a", "b"}}},
        {"a\"b c\"d e", {arg{"a\"b c\"d", none}, arg{"e", none}}},
        {"a=b\"c d\"", {arg{"a", "b\"c d\""}}},
        {"\"a\"b", {arg{"a\"b", none}}},
        {"\"a=\"b c\"\"", {arg{"a", "b"}, arg{"c\"\"", none}}},
        {"\"x\" \"y\"", {arg{"x", none}, arg{"y", none}}},
        {"\"a\xa0" "b\"\xa0" "c", {arg{"a\xa0" "b", none}, arg{"c", none}}},
    };
    for (const auto &c : cases) {
        // The splitter cuts its text in place, so each row gets a writable copy, terminator
        // included. The exact size gives the bound check below its meaning.
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        char *cursor = efi_skip_blanks(buffer.data());
        std::vector<arg> got;
        // The guard ends the loop after 32 arguments, far more than a row holds, should the cursor
        // never reach the terminator.
        for (int guard = 0; *cursor && guard < 32; guard++) {
            char *name = nullptr;
            // A non-null start value makes sure that the null for an argument without a value is
            // written by the splitter and not left over.
            char *value = reinterpret_cast<char *>(1);
            char *next = efi_split_next_param(cursor, &name, &value);
            ASSERT_GT(next, cursor) << c.text;
            // The last byte of the buffer is the terminator, so the cursor may come to rest on it
            // but never go past it.
            ASSERT_LT(next, buffer.data() + buffer.size()) << c.text;
            got.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            cursor = next;
        }
        EXPECT_EQ(got, c.arguments) << "text: [" << c.text << "]";
    }
}

TEST(SplitNextParam, EmptyTextGivesAnEmptyNameAtTheEnd)
{
    char text[] = "\"";
    char *name = nullptr;
    // Starts non-null for the same reason as above, so the null checked below must come from the
    // call.
    char *value = text;
    char *next = efi_split_next_param(text, &name, &value);
    // Behind the lone quote there is only the terminator; name and next both point at it, which
    // gives an empty name and ends a caller's loop.
    EXPECT_EQ(name, text + 1);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(next, text + 1);
}

TEST(SplitNextParam, CutsInPlaceAndSkipsToTheNextArgument)
{
    char text[] = "a=b   c";
    char *name, *value;
    char *next = efi_split_next_param(text, &name, &value);
    EXPECT_EQ(name, text);
    EXPECT_EQ(value, text + 2);
    // The '=' at index 1 and the blank at index 3 become terminators, and the blanks at 4 and 5
    // are skipped, which puts the next argument at index 6.
    EXPECT_EQ(next, text + 6);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text[3], '\0');
    EXPECT_EQ(text[4], ' '); // only the first blank is cut
}

TEST(SkipBlanks, StopsAtTheFirstNonBlankOrTheEnd)
{
    char text[] = "\t\n\v\f\r \xa0x";
    // Six ASCII blanks and byte 0xa0 come before the x at index 7.
    EXPECT_EQ(efi_skip_blanks(text), text + 7);
    char empty[] = "   ";
    EXPECT_EQ(efi_skip_blanks(empty), empty + 3);
    // 0x1f lies just below the space and 0x85 has its top bit set like 0xa0; neither is a blank,
    // so the pointer does not move.
    char other[] = "\x1f\x85";
    EXPECT_EQ(efi_skip_blanks(other), other);
}

// ---- list membership --------------------------------------------------------------

TEST(ListHasWord, MatchesWholeElementsOnly)
{
    // A word must fill the whole space between commas, so "disable_early_pci_dma" is not found
    // inside its "no_" form. The empty word matches an empty element, as in "a,,b", but an empty
    // list has no elements, not even an empty one.
    struct {
        const char *list, *word;
        int32_t expected;
    } cases[] = {
        {"", "", 0},
        {"", "a", 0},
        {"a", "a", 1},
        {"a,b,c", "b", 1},
        {"a,b,c", "c", 1},
        {"ab,c", "a", 0},
        {"a", "ab", 0},
        {",a", "a", 1},
        {"a,", "a", 1},
        {"a,,b", "", 1},
        {"a,b", "", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"disable_early_pci_dma", "no_disable_early_pci_dma", 0},
        {" a", "a", 0},
        {"a ", "a", 0},
        {"A", "a", 0},
        {"b,a=1", "a", 0},
    };
    for (auto c : cases)
        EXPECT_EQ(efi_list_has_word(c.list, c.word), c.expected) << "[" << c.list << "] [" << c.word << "]";
}

// ---- number readers ----------------------------------------------------------------

TEST(TakeIntItem, ReadsOneNumberAndReportsWhatFollows)
{
    struct {
        const char *text;
        // 0 means no number was read, 1 a number with neither comma nor dash after it, 2 a number
        // whose comma was consumed too, and 3 a number followed by '-', which is left in place for
        // a range reader. Thus "12," advances by 3 but "12-3" only by 2.
        int32_t result;
        // Large numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. A leading 0
        // selects octal, so "08" yields 0 and stops before the 8.
        int32_t value;
        size_t advance;
    } cases[] = {
        {"", 0, -7, 0},       {"x", 0, -7, 0},       {"-", 0, -7, 0},        {"-x", 0, -7, 0},
        {"12", 1, 12, 2},     {"12x", 1, 12, 2},     {"12,", 2, 12, 3},      {"12,5", 2, 12, 3},
        {"12-3", 3, 12, 2},   {"-12", 1, -12, 3},    {"-12-", 3, -12, 3},    {"0x1f,", 2, 31, 5},
        {"0X1F", 1, 31, 4},   {"010", 1, 8, 3},      {"08", 1, 0, 1},        {"0x", 1, 0, 1},
        {"0xg", 1, 0, 1},     {"4294967297", 1, 1, 10}, {"2147483648", 1, INT32_MIN, 10},
        {" 1", 0, -7, 0},     {"+1", 0, -7, 0},
    };
    for (auto c : cases) {
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        char *cursor = buffer.data();
        // The rows with result 0 expect this -7 back, which shows that the value is not written
        // when there is no number.
        int32_t value = -7;
        EXPECT_EQ(efi_take_int_item(&cursor, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(size_t(cursor - buffer.data()), c.advance) << c.text;
    }
}

TEST(TakeIntItem, NullCursorOrValue)
{
    EXPECT_EQ(efi_take_int_item(nullptr, nullptr), 0);
    char *null_text = nullptr;
    EXPECT_EQ(efi_take_int_item(&null_text, nullptr), 0);
    char text[] = "5,6";
    char *cursor = text;
    // A null value only drops the number: the item is still parsed, reported as 2 and stepped over
    // together with its comma.
    EXPECT_EQ(efi_take_int_item(&cursor, nullptr), 2);
    EXPECT_EQ(cursor, text + 2);
}

TEST(TakeIntList, ReadsItemsRangesAndStopsAtTheLimit)
{
    struct {
        const char *text;
        // Counts the slots of the array including array[0], so a capacity of 3 leaves room for two
        // values, and 1 or less for none.
        int32_t capacity;
        std::vector<int32_t> expected; // array[0] (the count) and the values stored
        // Offset of the first character not consumed. A falling range such as "6-3,9" stores
        // nothing, not even its start, and ends the list at the dash, hence 1.
        size_t stop;
    } cases[] = {
        {"", 8, {0}, 0},
        {"x", 8, {0}, 0},
        {"1", 8, {1, 1}, 1},
        {"1,2,3", 8, {3, 1, 2, 3}, 5},
        {"1,2,3x", 8, {3, 1, 2, 3}, 5},
        {"1,2,", 8, {2, 1, 2}, 4},
        {"1,,2", 8, {1, 1}, 2},
        {"-1,0x10,010", 8, {3, -1, 16, 8}, 11},
        {"1 2", 8, {1, 1}, 1},
        {"08,9", 8, {1, 0}, 1}, // the octal reading stops before the 8, and so does the list
        {"3-6", 8, {4, 3, 4, 5, 6}, 3},
        {"3-6,9", 8, {5, 3, 4, 5, 6, 9}, 5},
        {"3-3", 8, {1, 3}, 3},
        {"6-3,9", 8, {0}, 1},
        {"1,6-3", 8, {1, 1}, 3},
        {"-2-1", 8, {4, -2, -1, 0, 1}, 4},
        {"1--1", 8, {0}, 1},
        {"1,2,3,4", 3, {2, 1, 2}, 4},
        {"1,2", 3, {2, 1, 2}, 3},
        // A range past the last slot fills the slots and counts all of it.
        {"1-9,20", 4, {8, 1, 2, 3}, 2},
        {"1-3,20", 4, {3, 1, 2, 3}, 4},
        {"1-2,20", 4, {3, 1, 2, 20}, 6},
        {"1,2", 1, {0}, 0},
        {"1,2", -5, {0}, 0},
    };
    for (const auto &c : cases) {
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        // Even with a negative capacity the count is written to array[0], so at least one real
        // slot has to exist.
        const size_t slots = c.capacity > 0 ? size_t(c.capacity) : 1;
        // Guard slots after the array catch a write past the capacity.
        std::vector<int32_t> array(slots + 4, 0x5a5a5a5a);
        char *stop = efi_take_int_list(buffer.data(), c.capacity, array.data());
        // A row may expect fewer values than there are slots, so only the count and the listed
        // values are compared.
        std::vector<int32_t> got(array.begin(), array.begin() + std::min(c.expected.size(), slots));
        EXPECT_EQ(got, c.expected) << c.text << " capacity " << c.capacity;
        EXPECT_EQ(size_t(stop - buffer.data()), c.stop) << c.text << " capacity " << c.capacity;
        for (size_t i = slots; i < array.size(); i++)
            EXPECT_EQ(array[i], 0x5a5a5a5a) << c.text << " slot " << i;
    }
}

TEST(TakeIntList, CapacityZeroOnlyCounts)
{
    struct {
        const char *text;
        int32_t count;
    } cases[] = {{"1,2,3", 3}, {"1-100,5", 101}, {"-5--1", 5}, {"", 0}, {"1-2147483647", INT32_MAX}};
    for (auto c : cases) {
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        // The count slot starts at -1 so that the 0 expected for an empty text must have been
        // written. The second slot must stay untouched, as capacity 0 stores no values: "1-100,5"
        // gives 100 + 1 = 101 and nothing else.
        int32_t array[2] = {-1, 0x5a5a5a5a};
        efi_take_int_list(buffer.data(), 0, array);
        EXPECT_EQ(array[0], c.count) << c.text;
        EXPECT_EQ(array[1], 0x5a5a5a5a) << c.text;
    }
}

TEST(ParseSizeSuffix, ShiftsByTheLetterAndSaturates)
{
    // The letters k, m, g, t, p and e shift by 10 up to 60 bits in steps of 10, in either case.
    // 0x3fffffffffffff has 54 bits and just fits after a shift by 10; one more, 2^54, would reach
    // 2^64 and saturates instead of wrapping to 0. A letter without a number before it is not
    // consumed, and after one letter reading stops, so "1KB" ends at 2.
    struct {
        const char *text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"", 0, 0},
        {"K", 0, 0},
        {"x", 0, 0},
        {"12", 12, 2},
        {"12x", 12, 2},
        {"1k", 1024, 2},
        {"1K", 1024, 2},
        {"2m", 2ull << 20, 2},
        {"3G", 3ull << 30, 2},
        {"0x10t", 16ull << 40, 5},
        {"010P", 8ull << 50, 4},
        {"1e", 1ull << 60, 2},
        {"15E", 15ull << 60, 3},
        {"16E", UINT64_MAX, 3},
        {"0x4000000000000000k", UINT64_MAX, 19},
        {"0x3fffffffffffffk", 0x3fffffffffffffull << 10, 17},
        {"0x40000000000000k", UINT64_MAX, 17},
        {"1KB", 1024, 2},
        {"0k", 0, 2},
        {"-1k", 0, 0},
        {" 1k", 0, 0},
    };
    for (auto c : cases) {
        char *end = nullptr;
        EXPECT_EQ(efi_parse_size_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
    }
    // The end pointer is optional.
    EXPECT_EQ(efi_parse_size_suffix("4M", nullptr), 4ull << 20);
}

} // namespace
