// Files named in the load options: the search in the raw UTF-16 options, the
// names, the volume choice, the growing buffer and every failure's clean-up.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/options.h"
#include "firmware/pages.h"
#include "handover/option_files.h"
#include "tests/handover/fake_files.h"

using namespace std::string_literals;

namespace {

// Tests how files named by a prefix in the load options are found, opened and joined in one
// buffer. The first tests call the search and name functions directly on short texts. The
// OptionFiles fixture then runs the whole of efi_gather_option_files against fake volumes, and
// OptionFilesByPath adds a second volume and a conversion from text to device path. Checks rely on
// the order of file events, the recorded firmware calls and the memory still held. After a success
// the pages belong to the test, which has to return them before it checks for leaks.
constexpr CHAR16 initrd_prefix[] = {u'i', u'n', u'i', u't', u'r', u'd', u'='};
// Put into both outputs before a call. A failure has to leave it there, whereas EFI_NOT_READY
// replaces it with 0.
constexpr UINT64 untouched = 0x5eed;
// Passed as both limits, it leads to one attempt per allocation, because the soft limit is tried
// on its own only when it is below the hard one.
constexpr UINT64 no_limit = ~UINT64(0);

// Writes each unit low byte first, the order load options have in memory: 'i' becomes 0x69, 0x00.
// No NUL is added.
std::vector<uint8_t> utf16_bytes(const std::u16string &s)
{
    std::vector<uint8_t> b;
    for (char16_t u : s) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

// The complete line for an error text, with the prefix and CR LF the log puts around it.
std::string err(const std::string &text) { return "EFI stub: ERROR: " + text + "\r\n"; }

// The status and both outputs of one call, kept together so that a test can also check what a
// failure left in the outputs.
struct gathered {
    EFI_STATUS status;
    UINT64 addr;
    UINT64 bytes;
};

// Provides an installed boot volume but no text conversion, so names are opened on the boot volume
// as the options write them.
struct OptionFiles : FirmwareTest {
    fake_volume boot{"boot"};
    EFI_HANDLE boot_handle = nullptr;

    OptionFiles()
    {
        // Cleared before the first call, since the cached pointer may refer to an object of an
        // earlier test.
        devpath_from_text_cache = nullptr;
        fake_file_events.clear();
        boot_handle = boot.install(fw);
    }
    ~OptionFiles() override { devpath_from_text_cache = nullptr; }

    EFI_LOADED_IMAGE_PROTOCOL *image(const std::u16string &options)
    {
        return fw.loaded_image(fw.add_loaded_image(options, boot_handle));
    }
    // Takes the option bytes exactly as given, which allows an odd length and options that do not
    // end in a NUL.
    EFI_LOADED_IMAGE_PROTOCOL *image_raw(const std::vector<uint8_t> &options)
    {
        return fw.loaded_image(fw.add_loaded_image_raw(options, boot_handle));
    }

    gathered gather(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft = no_limit, UINT64 hard = no_limit)
    {
        gathered g{EFI_SUCCESS, untouched, untouched};
        // The prefix length is in bytes: seven units without a NUL, so 14.
        g.status = efi_gather_option_files(loaded, initrd_prefix, sizeof(initrd_prefix), soft, hard, &g.addr,
                                           &g.bytes);
        return g;
    }
    // Adds a new loaded image on each call. Tests that count firmware calls or clear the output
    // first can build the image themselves and use the other overload.
    gathered gather(const std::u16string &options) { return gather(image(options)); }

    static std::vector<uint8_t> bytes_at(UINT64 addr, UINT64 n)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(addr);
        return std::vector<uint8_t>(p, p + n);
    }
    std::vector<std::string> opened() const
    {
        std::vector<std::string> names;
        // Keeps "open boot a.img" as "boot a.img" and drops "open volume boot". A fake volume's
        // label must therefore not begin with "volume", or its files would be left out.
        for (const std::string &e : fake_file_events)
            if (e.rfind("open ", 0) == 0 && e.rfind("open volume", 0) != 0)
                names.push_back(e.substr(5));
        return names;
    }
    // Nothing of the call remains: no pages, no pool, nothing open.
    void expect_nothing_held(const fake_volume &v) const
    {
        EXPECT_TRUE(fw.no_leaks());
        EXPECT_EQ(v.open_handles(), 0u);
    }
    // The gathered pages are the one block outstanding, of the rounded size.
    void expect_only_buffer(const gathered &g) const
    {
        auto pages = fw.outstanding_pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].address, g.addr);
        // The size is rounded up to whole 64 KiB granules: 12000 bytes need 65536, which is 16
        // pages.
        EXPECT_EQ(pages[0].pages * EFI_PAGE_SIZE, (g.bytes + page_granule - 1) / page_granule * page_granule);
        EXPECT_EQ(pages[0].type, EfiLoaderData);
        EXPECT_EQ(g.addr % page_granule, 0u);
        // Pool memory used on the way, such as a converted device path, has to be freed by the
        // time the call returns.
        EXPECT_TRUE(fw.outstanding_pool().empty());
    }
};

// ---- the search and the names, as pure functions ------------------------------------

struct search_case {
    const char *what;
    std::u16string view;
    int found;                 // offset of the prefix, -1 for none
    std::u16string name;       // as copied
    // Includes skipped separators and the unit that ended the name, because the next search starts
    // right after it.
    int consumed;              // units the name took, after the prefix
};

TEST(OptionFileSearch, FindsThePrefixAndTakesTheName)
{
    const std::u16string long_word(300, u'n');
    // In "quiet initrd=a.img b" the prefix is at 6, and the name takes five units plus the space,
    // so 6. In "//\boot\a.img" three separators are skipped and ten units copied, so 13. A prefix
    // at the very end is not found, since at least one unit has to follow it, but a NUL is enough
    // to count as that unit.
    const search_case cases[] = {
        {"plain", u"initrd=a.img", 0, u"a.img", 5},
        {"inside a longer word", u"xinitrd=a.img", 1, u"a.img", 5},
        {"after other options", u"quiet initrd=a.img b", 6, u"a.img", 6},
        {"prefix as the last units", u"root=x initrd=", -1, u"", 0},
        {"prefix then a NUL", u"initrd=\0"s, 0, u"", 1},
        {"case matters", u"INITRD=a.img", -1, u"", 0},
        {"after an embedded NUL", u"a\0initrd=b"s, 2, u"b", 1},
        {"after a line feed", u"a\ninitrd=b", 2, u"b", 1},
        {"slashes skipped", u"initrd=//\\boot\\a.img", 0, u"boot\\a.img", 13},
        {"only slashes to the end", u"initrd=/\\/", 0, u"", 3},
        {"tab and CR belong to the name", u"initrd=a\tb\rc d", 0, u"a\tb\rc", 6},
        {"line feed ends it", u"initrd=a\nb", 0, u"a", 2},
        {"NUL ends it", u"initrd=a\0b"s, 0, u"a", 2},
        {"300 units cut at 255", u"initrd=" + long_word, 0, long_word.substr(0, 255), 255},
    };
    for (const search_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The length is passed explicitly, and a NUL inside the text is one of its units, so the
        // search does not stop there.
        const INT32 units = INT32(c.view.size());
        const INT32 found = efi_find_option_prefix(c.view.data(), units, initrd_prefix, sizeof(initrd_prefix));
        EXPECT_EQ(found, c.found);
        if (found < 0)
            continue;
        // Filled with '#' so that a terminator the function failed to write would show up as extra
        // characters in the name compared below.
        std::vector<CHAR16> name(option_file_name_units, u'#');
        // The prefix is seven units long, so the name starts seven units after the match.
        const INT32 start = found + 7;
        const INT32 consumed = efi_take_option_file_name(c.view.data() + start, units - start, name.data());
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(std::u16string(name.data()), c.name);
    }
}

TEST(OptionFileSearch, OddPrefixLengthsStayInsideTheView)
{
    // Seven and a half units: the half unit is compared, the eighth unit
    // must exist, and the name starts after seven.
    const std::u16string view = u"initrd=x";
    EXPECT_EQ(efi_find_option_prefix(view.data(), INT32(view.size()), initrd_prefix, 13), 0);
    // The view is cut to seven units, exactly the prefix. The 'x' behind it is outside the view
    // and must not count as the unit that has to follow.
    EXPECT_EQ(efi_find_option_prefix(view.data(), 7, initrd_prefix, 14), -1);
    // A negative length has to match nothing; taken as unsigned it would be a huge count.
    EXPECT_EQ(efi_find_option_prefix(view.data(), INT32(view.size()), initrd_prefix, -2), -1);
}

TEST(OptionFileSearch, AdjustmentHookChangesNothing)
{
    const CHAR16 text[] = u"initrd=a";
    const CHAR16 *options = text;
    // Counts the NUL as well: nine units, 18 bytes.
    UINT32 bytes = sizeof(text);
    // The function returns the address it was given, and the two checks below show that neither
    // the pointer nor the length behind it was changed.
    EXPECT_EQ(efi_adjust_load_options(&options, &bytes), &options);
    EXPECT_EQ(options, text);
    EXPECT_EQ(bytes, sizeof(text));
}

// ---- gathering from the boot volume ---------------------------------------------------

TEST_F(OptionFiles, FilesAreReadBackToBackInOrder)
{
    // 12000 bytes in all share one granule, so this test sees no growth; the growth tests further
    // down cover that.
    const auto a = pattern(5000, 1), b = pattern(7000, 2);
    boot.add(u"a.img", a);
    boot.add(u"b.img", b);
    const gathered g = gather(u"initrd=a.img initrd=b.img");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    ASSERT_EQ(g.bytes, a.size() + b.size());
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(bytes_at(g.addr, g.bytes), joined);
    EXPECT_EQ(opened(), (std::vector<std::string>{"boot a.img", "boot b.img"}));
    // Each pass closes its file, then its volume.
    EXPECT_EQ(fake_file_events,
              (std::vector<std::string>{"open volume boot", "open boot a.img", "info a.img 592", "read a.img 5000",
                                        "close a.img", "close volume boot", "open volume boot", "open boot b.img",
                                        "info b.img 592", "read b.img 7000", "close b.img", "close volume boot"}));
    expect_only_buffer(g);
    EXPECT_EQ(boot.open_handles(), 0u);
    EXPECT_EQ(fw.output(), "");
}

struct layout_case {
    const char *what;
    std::u16string options;
    // Written as "volume name", the form that opened() returns.
    std::vector<std::string> opened;
};

TEST_F(OptionFiles, NamesAsTheOptionsWriteThem)
{
    // As long as a name can get. The next prefix follows without a separator and is found only if
    // the search resumes exactly where the cut was made.
    const std::u16string long_name(255, u'x');
    const layout_case cases[] = {
        {"prefix inside a word", u"xinitrd=a.img", {"boot a.img"}},
        {"after an embedded NUL and a line feed", u"quiet\0initrd=a.img\ninitrd=b.img"s, {"boot a.img", "boot b.img"}},
        {"leading separators skipped", u"initrd=//\\boot\\a.img", {"boot boot\\a.img"}},
        {"forward slashes become backslashes", u"initrd=\\EFI/boot/a.img", {"boot EFI\\boot\\a.img"}},
        {"a tab belongs to the name", u"initrd=a\tb.img", {"boot a\tb.img"}},
        // The cut leaves the rest of the word, where the next search goes on.
        {"name cut at 255 units", u"initrd=" + long_name + u"initrd=b.img", {"boot " + narrow(long_name), "boot b.img"}},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_file_events.clear();
        boot.files.clear();
        // Creates just the files that are expected to be opened, taking the names after the five
        // characters of "boot ". Opening any other name would fail with EFI_NOT_FOUND.
        for (const std::string &name : c.opened)
            boot.add(std::u16string(name.begin() + 5, name.end()), pattern(10, 3));
        const gathered g = gather(c.options);
        EXPECT_EQ(g.status, EFI_SUCCESS);
        // Ten bytes per file, so the total also tells how many files were read.
        EXPECT_EQ(g.bytes, 10 * c.opened.size());
        EXPECT_EQ(opened(), c.opened);
        // The pages have to go back first, or the check below would report them as a leak.
        efi_return_pages(g.bytes, g.addr);
        expect_nothing_held(boot);
    }
}

TEST_F(OptionFiles, AnEmptyNameIsOpenedAsItIs)
{
    boot.add(u"", pattern(3, 4));
    // The NUL follows the prefix, so the prefix counts as found and the NUL ends a name of no
    // units. That name is passed to Open and not skipped.
    const gathered g = gather(u"initrd=\0"s);
    EXPECT_EQ(g.status, EFI_SUCCESS);
    EXPECT_EQ(opened(), std::vector<std::string>{"boot "});
    efi_return_pages(g.bytes, g.addr);
}

TEST_F(OptionFiles, NothingGatheredIsNotReady)
{
    boot.add(u"empty", {});
    struct {
        const char *what;
        std::u16string options; // exactly the load options, no NUL added
    } cases[] = {
        {"no prefix", u"quiet root=/dev/vda"s},
        {"prefix as the last units", u"quiet initrd="s},
        {"only empty files", u"initrd=empty initrd=empty"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Uses the raw bytes because a NUL added after "initrd=" would turn the second case into
        // an empty name.
        EFI_LOADED_IMAGE_PROTOCOL *loaded = image_raw(utf16_bytes(c.options));
        fw.clear_calls();
        const gathered g = gather(loaded);
        // Finding nothing is a status of its own, and both outputs are set to 0. Real failures
        // leave them untouched.
        EXPECT_EQ(g.status, EFI_NOT_READY);
        EXPECT_EQ(g.addr, 0u);
        EXPECT_EQ(g.bytes, 0u);
        // An empty file is opened and queried, but takes no pages.
        EXPECT_EQ(fw.count("AllocatePages"), 0u);
        expect_nothing_held(boot);
    }
    EXPECT_EQ(fw.output(), "");
}

TEST_F(OptionFiles, OptionsWithoutAWholeUnitAreNotRead)
{
    // LoadOptions points at memory nobody owns (poisoned under ASan), or
    // at nothing: with fewer than two bytes it must not be read, and no
    // options at all are nothing to read whatever size comes with them.
    void *const unowned = reinterpret_cast<void *>(fw.arena_base());
    // The sizes 0 and 1 do not hold a whole unit, so even a valid pointer must not be followed.
    // With a null pointer the size does not matter, not even 64.
    const struct {
        void *where;
        UINT32 size;
    } cases[] = {{unowned, 0}, {unowned, 1}, {nullptr, 0}, {nullptr, 1}, {nullptr, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"");
        loaded->LoadOptions = c.where;
        loaded->LoadOptionsSize = c.size;
        const gathered g = gather(loaded);
        EXPECT_EQ(g.status, EFI_NOT_READY);
        EXPECT_EQ(g.addr, 0u);
        EXPECT_EQ(g.bytes, 0u);
    }
}

TEST_F(OptionFiles, AnOddLastByteIsIgnored)
{
    boot.add(u"ab", pattern(4, 5));
    // 18 bytes for nine units. With the half unit added the options are 19 bytes long and still
    // have to count as nine units.
    auto raw = utf16_bytes(u"initrd=ab");
    raw.push_back('c'); // half a unit
    const gathered g = gather(image_raw(raw));
    ASSERT_EQ(g.status, EFI_SUCCESS);
    // A third character in this name would mean that the half unit had been read.
    EXPECT_EQ(opened(), std::vector<std::string>{"boot ab"});
    efi_return_pages(g.bytes, g.addr);
}

TEST_F(OptionFiles, MissingOutputsAreRefusedBeforeAnythingHappens)
{
    EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a");
    UINT64 v = untouched;
    fw.clear_calls();
    // Calls the function directly, because gather() passes valid arguments for everything tested
    // here.
    EXPECT_EQ(efi_gather_option_files(loaded, initrd_prefix, 14, no_limit, no_limit, nullptr, &v),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_gather_option_files(loaded, initrd_prefix, 14, no_limit, no_limit, &v, nullptr),
              EFI_INVALID_PARAMETER);
    // A negative prefix length is refused like a missing pointer.
    EXPECT_EQ(efi_gather_option_files(loaded, initrd_prefix, -14, no_limit, no_limit, &v, &v),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_gather_option_files(loaded, nullptr, 14, no_limit, no_limit, &v, &v), EFI_INVALID_PARAMETER);
    EXPECT_EQ(v, untouched);
    // The arguments are checked first, so a refused call does not reach the firmware at all.
    EXPECT_TRUE(fw.calls().empty());
}

// ---- growth ------------------------------------------------------------------------

struct growth_case {
    const char *what;
    std::vector<size_t> sizes;
    std::vector<UINT64> allocations; // bytes of every buffer taken, in order
};

TEST_F(OptionFiles, TheBufferGrowsOnlyAcrossGranules)
{
    // 40 KiB fit in one granule, and adding 30 KiB makes 70 KiB, which needs two, so a second
    // buffer is taken. 10 and 20 KiB stay inside the first granule. A file of exactly 0x10000
    // bytes fills its granule, so one further byte forces growth. The empty file adds nothing and
    // must not cause an allocation.
    const growth_case cases[] = {
        {"40 KiB then 30 KiB", {40 << 10, 30 << 10}, {0x10000, 0x20000}},
        {"two that share a granule", {10 << 10, 20 << 10}, {0x10000}},
        {"exactly one granule, then one byte", {0x10000, 1}, {0x10000, 0x20000}},
        {"an empty file in between", {100, 0, 200}, {0x10000}},
    };
    for (const growth_case &c : cases) {
        SCOPED_TRACE(c.what);
        boot.files.clear();
        std::u16string options;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            // Names the files f0, f1 and so on. The single digit limits a case to ten files.
            const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i));
            const auto data = pattern(c.sizes[i], uint8_t(i));
            boot.add(name, data);
            joined.insert(joined.end(), data.begin(), data.end());
            options += u"initrd=" + name + u" ";
        }
        fw.clear_calls();
        const gathered g = gather(options);
        ASSERT_EQ(g.status, EFI_SUCCESS);
        EXPECT_EQ(bytes_at(g.addr, g.bytes), joined);
        expect_only_buffer(g);
        // efi_alloc_pages_capped asks for 15 pages of alignment slack.
        std::vector<UINT64> taken;
        // args[2] is the page count. For one granule the call asks for 16 + 15 = 31 pages; without
        // the slack 16 pages remain, which is 0x10000 bytes.
        for (const auto &call : fw.calls("AllocatePages"))
            taken.push_back((call.args[2] - 15) * EFI_PAGE_SIZE);
        EXPECT_EQ(taken, c.allocations);
        efi_return_pages(g.bytes, g.addr);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(OptionFiles, AnOldBufferIsGivenBackBeforeTheNextFileIsRead)
{
    boot.add(u"a", pattern(40 << 10, 1));
    fake_file_spec &b = boot.add(u"b", pattern(30 << 10, 2));
    std::vector<fake_firmware::page_block> while_reading_b;
    std::vector<uint8_t> start_while_reading_b;
    // Runs in the middle of the gathering call, when the second file is read, and records which
    // pages are held at that moment and what they contain.
    b.on_read = [&] {
        while_reading_b = fw.outstanding_pages();
        // The bytes are copied only if a single block is held, as otherwise it would be unclear
        // which one to look at.
        if (while_reading_b.size() == 1)
            start_while_reading_b = bytes_at(while_reading_b[0].address, 40 << 10);
    };
    const gathered g = gather(u"initrd=a initrd=b");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    // Only the new 128 KiB block is held, already holding the first file.
    ASSERT_EQ(while_reading_b.size(), 1u);
    EXPECT_EQ(while_reading_b[0].address, g.addr);
    // 70 KiB round up to 128 KiB, which is 32 pages.
    EXPECT_EQ(while_reading_b[0].pages, 32u);
    // The first file has to be copied to the new buffer before the old one is released.
    EXPECT_EQ(start_while_reading_b, boot.files[u"a"].data);
    efi_return_pages(g.bytes, g.addr);
    EXPECT_TRUE(fw.no_leaks());
}

struct limit_case {
    const char *what;
    UINT64 soft, hard;
    EFI_STATUS first_failure; // injected into the first AllocatePages, 0 for none
    std::vector<UINT64> limits; // the AllocateMaxAddress limits asked for
    EFI_STATUS result;
};

TEST_F(OptionFiles, TheSoftLimitIsTriedFirstAndOnlyRunningOutFallsBack)
{
    const UINT64 soft = fw.arena_end() - 1;
    const UINT64 hard = fw.arena_end() + 0x7fffffff;
    // Limits as efi_alloc_pages_capped passes them: aligned down to 64 KiB.
    const UINT64 soft_asked = ((soft + 1) & ~(page_granule - 1)) - 1;
    const UINT64 hard_asked = ((hard + 1) & ~(page_granule - 1)) - 1;
    const limit_case cases[] = {
        {"soft below hard", soft, hard, 0, {soft_asked}, EFI_SUCCESS},
        {"soft runs out", soft, hard, EFI_OUT_OF_RESOURCES, {soft_asked, hard_asked}, EFI_SUCCESS},
        {"soft fails otherwise", soft, hard, EFI_NOT_FOUND, {soft_asked}, EFI_NOT_FOUND},
        {"soft not below hard", hard, soft, 0, {soft_asked}, EFI_SUCCESS},
        {"equal", hard, hard, EFI_OUT_OF_RESOURCES, {hard_asked}, EFI_OUT_OF_RESOURCES},
    };
    boot.add(u"a", pattern(100, 1));
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fw.clear_failures();
        fw.clear_output();
        // Fails the first allocation only, which leaves a retry free to succeed.
        if (c.first_failure)
            fw.fail("AllocatePages", c.first_failure, 1);
        const gathered g = gather(image(u"initrd=a"), c.soft, c.hard);
        EXPECT_EQ(g.status, c.result);
        std::vector<UINT64> limits;
        for (const auto &call : fw.calls("AllocatePages"))
            limits.push_back(call.args[3]);
        EXPECT_EQ(limits, c.limits);
        if (g.status == EFI_SUCCESS) {
            EXPECT_EQ(fw.output(), "");
            efi_return_pages(g.bytes, g.addr);
        } else {
            EXPECT_EQ(fw.output(), err("Failed to allocate memory for files"));
            // The address is written only on success, so a caller cannot mistake a failed attempt
            // for a buffer.
            EXPECT_EQ(g.addr, untouched);
        }
        expect_nothing_held(boot);
    }
}

// ---- reading ------------------------------------------------------------------------

TEST_F(OptionFiles, ShortReadsAreRepeatedForTheRest)
{
    fake_file_spec &s = boot.add(u"a", pattern(2500, 1));
    // Each read delivers at most 1000 bytes, so the 2500 bytes take three calls.
    s.read_chunk = 1000;
    const gathered g = gather(u"initrd=a");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    EXPECT_EQ(bytes_at(g.addr, g.bytes), s.data);
    std::vector<std::string> reads;
    for (const std::string &e : fake_file_events)
        if (e.rfind("read ", 0) == 0)
            reads.push_back(e);
    // Every call asks for everything still missing.
    EXPECT_EQ(reads, (std::vector<std::string>{"read a 2500", "read a 1500", "read a 500"}));
    efi_return_pages(g.bytes, g.addr);
}

// ---- failures -------------------------------------------------------------------------

struct failure_case {
    // Each case breaks one thing after a good set-up with files "a" and "b", and names the status
    // and the one message expected.
    const char *what;
    std::function<void(OptionFiles &)> arrange;
    EFI_STATUS status;
    std::string output;
};

TEST_F(OptionFiles, OneFailingFileEndsTheCallAndGivesEverythingBack)
{
    // In most of these cases "a" has been read before "b" fails, so its buffer has to be released
    // too. A read that succeeds with no bytes must be an error, because repeating it would never
    // end. The size of 90000 is caught the same way once the 30000 real bytes are used up. The
    // size close to the maximum would wrap when added to the 40000 bytes already read, and has to
    // be refused as an allocation failure.
    const failure_case cases[] = {
        {"second file missing", [](OptionFiles &t) { t.boot.files.erase(u"b"); }, EFI_NOT_FOUND,
         err("Failed to open file: b")},
        {"information refused", [](OptionFiles &t) { t.boot.files[u"b"].info_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, err("Failed to get file info")},
        {"information larger than the area",
         [](OptionFiles &t) { t.boot.files[u"b"].info_name = std::u16string(256, u'b'); }, EFI_BUFFER_TOO_SMALL,
         err("Failed to get file info")},
        {"allocation for the second file",
         [](OptionFiles &t) { t.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 2); }, EFI_OUT_OF_RESOURCES,
         err("Failed to allocate memory for files")},
        {"a size no memory holds",
         [](OptionFiles &t) { t.boot.files[u"b"].claimed_size = ~UINT64(0) - 100; }, EFI_OUT_OF_RESOURCES,
         err("Failed to allocate memory for files")},
        {"read fails", [](OptionFiles &t) { t.boot.files[u"b"].read_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         err("Failed to read file")},
        {"read delivers nothing", [](OptionFiles &t) { t.boot.files[u"b"].stall_reads = true; }, EFI_LOAD_ERROR,
         err("Failed to read file")},
        {"read claims more than asked", [](OptionFiles &t) { t.boot.files[u"b"].over_report = true; },
         EFI_LOAD_ERROR, err("Failed to read file")},
        {"a size beyond the file's bytes",
         [](OptionFiles &t) { t.boot.files[u"b"].claimed_size = 90000; }, EFI_LOAD_ERROR,
         err("Failed to read file")},
        {"boot volume refuses to open",
         [](OptionFiles &t) { t.boot.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
         err("Failed to open volume")},
        {"boot device without a file system",
         [](OptionFiles &t) {
             t.fw.uninstall_protocol(t.boot_handle, efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value);
         },
         EFI_UNSUPPORTED, err("Failed to handle fs_proto")},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to a boot volume with two good files.
        fw.clear_failures();
        // Undoes the case that takes the file system away. Installing it only when it is absent
        // avoids a second copy on the handle.
        if (!fw.protocol_on(boot_handle, efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value))
            fw.install_protocol(boot_handle, &boot.protocol);
        boot.open_volume_status = EFI_SUCCESS;
        boot.files.clear();
        // 40000 and 30000 bytes together cross a granule, so the second file needs a second
        // AllocatePages call, which is the one the allocation case makes fail.
        boot.add(u"a", pattern(40000, 1));
        boot.add(u"b", pattern(30000, 2));
        EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a initrd=b");
        fw.clear_output();
        fake_file_events.clear();
        c.arrange(*this);
        const gathered g = gather(loaded);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.addr, untouched);
        EXPECT_EQ(g.bytes, untouched);
        EXPECT_EQ(fw.output(), c.output);
        expect_nothing_held(boot);
        // A file that was opened is closed before its volume.
        auto close_b = std::find(fake_file_events.begin(), fake_file_events.end(), "close b");
        if (close_b != fake_file_events.end()) {
            ASSERT_NE(close_b + 1, fake_file_events.end());
            EXPECT_EQ(*(close_b + 1), "close volume boot");
        }
    }
}

// ---- names that are device-path texts ------------------------------------------------

struct OptionFilesByPath : OptionFiles {
    // Maps option texts to the device paths they convert to and records each text it is asked
    // about. A text without an entry does not convert.
    fake_devpath_from_text text;
    fake_volume part{"part"};
    EFI_GUID from_text_guid = efi_protocol_guid<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>::value;

    OptionFilesByPath()
    {
        // The base fixture has already cleared the cache, so the first gathering call looks this
        // protocol up anew.
        fw.install_protocol(nullptr, &text.protocol);
        part.install(fw, dp_join({dp_partition(2), dp_end()}));
    }
    // Counts the lookups of the text conversion only, leaving out LocateProtocol calls for other
    // protocols.
    size_t lookups() const
    {
        size_t n = 0;
        for (const auto &c : fw.calls("LocateProtocol"))
            n += c.guid && efi_guid_equal(*c.guid, from_text_guid);
        return n;
    }
};

TEST_F(OptionFilesByPath, APartitionAndAFilePathReadFromThatPartition)
{
    // The node's path is written with a '/' on purpose: it has to be opened as "\dir\p.img", with
    // a backslash in its place.
    text.paths[u"HD(2)/\\dir\\p.img"] = dp_join({dp_partition(2), dp_file(u"\\dir/p.img"), dp_end()});
    part.add(u"\\dir\\p.img", pattern(1234, 9));
    boot.add(u"\\dir\\p.img", pattern(1, 1)); // must not be the one read
    const gathered g = gather(u"initrd=HD(2)/\\dir\\p.img");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    // The conversion sees the name with its '/'; Open the node's path with '\'.
    EXPECT_EQ(text.texts, std::vector<std::u16string>{u"HD(2)/\\dir\\p.img"});
    EXPECT_EQ(opened(), std::vector<std::string>{"part \\dir\\p.img"});
    EXPECT_EQ(bytes_at(g.addr, g.bytes), part.files[u"\\dir\\p.img"].data);
    // Also proves that the partition's file ended up in ordinary gathered pages, like one from the
    // boot volume.
    expect_only_buffer(g); // the converted path was freed
    EXPECT_EQ(part.open_handles(), 0u);
    EXPECT_EQ(fw.output(), "");
    efi_return_pages(g.bytes, g.addr);
}

TEST_F(OptionFilesByPath, ARemainingNodeThatIsNoFilePathEndsTheCall)
{
    struct {
        const char *what;
        path_bytes path;
        const char *shown;
    } cases[] = {
        {"only the partition", dp_join({dp_partition(2), dp_end()}), "(7f, ff)"},
        {"another node after it", dp_join({dp_partition(2), dp_node(3, 5, {1, 2}), dp_end()}), "(3, 5)"},
    };
    boot.add(u"a", pattern(100, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        text.paths[u"HD(2)"] = c.path;
        fw.clear_output();
        fake_file_events.clear();
        // "a" is read first, so the bad second name also has to give back a buffer that already
        // holds data.
        const gathered g = gather(u"initrd=a initrd=HD(2)");
        EXPECT_EQ(g.status, EFI_LOAD_ERROR);
        EXPECT_EQ(g.addr, untouched);
        EXPECT_EQ(fw.output(), std::string("EFI stub: WARNING: Unexpected device path node type: ") + c.shown + "\r\n");
        // The call ends without trying "HD(2)" as a file name on the boot volume.
        EXPECT_EQ(opened(), std::vector<std::string>{"boot a"});
        expect_nothing_held(part);
        expect_nothing_held(boot);
    }
}

TEST_F(OptionFilesByPath, AVolumeThatWillNotOpen)
{
    text.paths[u"HD(2)/x"] = dp_join({dp_partition(2), dp_file(u"\\y.img"), dp_end()});
    boot.add(u"\\y.img", pattern(50, 5));
    // EFI_NOT_FOUND and EFI_UNSUPPORTED let the search go on to the boot volume; any other status,
    // here EFI_DEVICE_ERROR, ends the call.
    for (EFI_STATUS s : {EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(s);
        part.open_volume_status = s;
        fw.clear_output();
        fake_file_events.clear();
        const gathered g = gather(u"initrd=HD(2)/x");
        // The message is printed in all three rounds, including the two in which the file is then
        // read from the boot volume.
        EXPECT_EQ(fw.output(), err("Failed to open volume"));
        if (s == EFI_DEVICE_ERROR) {
            EXPECT_EQ(g.status, s);
            EXPECT_TRUE(opened().empty());
        } else {
            // On to the boot volume, with the node's path as the name.
            ASSERT_EQ(g.status, EFI_SUCCESS);
            EXPECT_EQ(opened(), std::vector<std::string>{"boot \\y.img"});
            efi_return_pages(g.bytes, g.addr);
        }
        expect_nothing_held(boot);
    }
}

TEST_F(OptionFilesByPath, TextsThatNameNoVolumeFallBackSilently)
{
    // The conversion fails; the path names nothing with a file system.
    text.paths[u"Pci(9)/a"] = dp_join({dp_node(1, 1, {0, 9}), dp_file(u"a"), dp_end()});
    boot.add(u"Pci(9)\\a", pattern(10, 1));
    boot.add(u"b", pattern(10, 2));
    const gathered g = gather(u"initrd=Pci(9)/a initrd=b");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    // The fallback opens the option's own text with '/' turned into '\', not the path from the
    // file node.
    EXPECT_EQ(opened(), (std::vector<std::string>{"boot Pci(9)\\a", "boot b"}));
    EXPECT_EQ(fw.output(), "");
    efi_return_pages(g.bytes, g.addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(OptionFilesByPath, AFoundVolumeWithoutItsFileSystemFallsBackSilently)
{
    // The path leads to the partition, but its file system does not answer:
    // the option's own name is opened on the boot volume.
    text.paths[u"HD(2)/a"] = dp_join({dp_partition(2), dp_file(u"\\p.img"), dp_end()});
    part.add(u"\\p.img", pattern(10, 1));
    boot.add(u"HD(2)\\a", pattern(20, 2));
    const EFI_HANDLE part_handle = part.handle;
    // Only requests on the partition's handle fail; the boot volume has to keep answering for the
    // fallback to work.
    fw.fail_if("HandleProtocol", EFI_UNSUPPORTED, [part_handle](const fake_firmware::call &c) {
        return c.args[0] == reinterpret_cast<uint64_t>(part_handle);
    });
    const gathered g = gather(u"initrd=HD(2)/a");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    EXPECT_EQ(opened(), std::vector<std::string>{"boot HD(2)\\a"});
    // The boot volume's file has 20 bytes and the partition's 10, so the size tells which one was
    // read.
    EXPECT_EQ(g.bytes, 20u);
    EXPECT_EQ(fw.output(), "");
    efi_return_pages(g.bytes, g.addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(OptionFilesByPath, AMissingFileIsNamedAsOpenReceivedIt)
{
    text.paths[u"HD(2)/f"] = dp_join({dp_partition(2), dp_file(u"\\d/y.img"), dp_end()});
    struct {
        const char *what;
        std::u16string options;
        std::string shown;
    } cases[] = {
        {"on the boot volume", u"initrd=//dir/x.img", "dir\\x.img"},
        {"by a file-path node", u"initrd=HD(2)/f", "\\d\\y.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_output();
        const gathered g = gather(c.options);
        EXPECT_EQ(g.status, EFI_NOT_FOUND);
        EXPECT_EQ(fw.output(), err("Failed to open file: " + c.shown));
        expect_nothing_held(boot);
        expect_nothing_held(part);
    }
}

// Every error is level 3, hidden only by a threshold of 3 ("quiet"); the
// node-type warning is level 4.  Each is hidden at its level and shown one
// above it.
TEST_F(OptionFilesByPath, MessagesCarryTheirLevels)
{
    const EFI_GUID fs_guid = efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value;
    text.paths[u"HD(2)"] = dp_join({dp_partition(2), dp_end()});
    text.paths[u"HD(2)/a"] = dp_join({dp_partition(2), dp_file(u"a"), dp_end()});
    struct level_case {
        const char *what;
        std::u16string options;
        std::function<void(OptionFilesByPath &)> arrange;
        // The level of the message. It has to be hidden when the threshold equals this value and
        // shown when the threshold is one higher.
        INT32 level;
        std::string message;
    };
    const level_case cases[] = {
        {"unexpected node", u"initrd=HD(2)", [](OptionFilesByPath &) {}, 4,
         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
        {"path volume", u"initrd=HD(2)/a",
         [](OptionFilesByPath &t) { t.part.open_volume_status = EFI_DEVICE_ERROR; }, 3,
         err("Failed to open volume")},
        {"boot volume", u"initrd=a", [](OptionFilesByPath &t) { t.boot.open_volume_status = EFI_DEVICE_ERROR; },
         3, err("Failed to open volume")},
        {"boot file system", u"initrd=a",
         [fs_guid](OptionFilesByPath &t) { t.fw.uninstall_protocol(t.boot_handle, fs_guid); }, 3,
         err("Failed to handle fs_proto")},
        {"open", u"initrd=b", [](OptionFilesByPath &) {}, 3, err("Failed to open file: b")},
        {"information", u"initrd=a",
         [](OptionFilesByPath &t) { t.boot.files[u"a"].info_status = EFI_DEVICE_ERROR; }, 3,
         err("Failed to get file info")},
        {"allocation", u"initrd=a",
         [](OptionFilesByPath &t) { t.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES); }, 3,
         err("Failed to allocate memory for files")},
        {"read", u"initrd=a", [](OptionFilesByPath &t) { t.boot.files[u"a"].read_status = EFI_DEVICE_ERROR; }, 3,
         err("Failed to read file")},
    };
    for (const level_case &c : cases) {
        // Each case runs twice, for instance with thresholds 3 and 4 for an error, and all fakes
        // are reset before each run.
        for (const INT32 threshold : {c.level, c.level + 1}) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(threshold));
            fw.clear_failures();
            if (!fw.protocol_on(boot_handle, fs_guid))
                fw.install_protocol(boot_handle, &boot.protocol);
            boot.open_volume_status = part.open_volume_status = EFI_SUCCESS;
            boot.files.clear();
            // Only "a" exists, so the case that asks for "b" fails in Open without further
            // arrangement.
            boot.add(u"a", pattern(10, 1));
            EFI_LOADED_IMAGE_PROTOCOL *loaded = image(c.options);
            c.arrange(*this);
            log_threshold = threshold;
            fw.clear_output();
            const gathered g = gather(loaded);
            // Confirms that the call did fail, so an empty output means a hidden message and not a
            // call without errors.
            EXPECT_NE(g.status, EFI_SUCCESS);
            EXPECT_EQ(fw.output(), threshold > c.level ? c.message : "");
        }
    }
}

TEST_F(OptionFilesByPath, FilePathNodesCannotOverrunTheName)
{
    struct {
        const char *what;
        path_bytes node;
        std::u16string name;
    } cases[] = {
        {"no NUL in 300 units", dp_file(std::u16string(300, u'q'), false), std::u16string(255, u'q')},
        {"an odd length", [] {
             // Starts from a node without a NUL and adds one byte.
             path_bytes n = dp_file(u"ab", false);
             n.push_back('c');
             // Raises the low byte of the node's length field from 8 to 9, so that the added byte
             // belongs to the node. The half unit must then be left out of the name.
             n[2] += 1;
             return n;
         }(), u"ab"},
        {"a header and nothing else", dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}), u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        part.files.clear();
        // The file exists only under the name expected after the cut, so a longer or damaged name
        // would not be found.
        part.add(c.name, pattern(7, 7));
        text.paths[u"HD(2)/f"] = dp_join({dp_partition(2), c.node, dp_end()});
        fake_file_events.clear();
        const gathered g = gather(u"initrd=HD(2)/f");
        ASSERT_EQ(g.status, EFI_SUCCESS);
        // The bare header yields an empty name, which is opened as it is, just like an empty name
        // in the options.
        EXPECT_EQ(opened(), std::vector<std::string>{"part " + narrow(c.name)});
        efi_return_pages(g.bytes, g.addr);
        expect_nothing_held(part);
    }
}

TEST_F(OptionFilesByPath, TheConversionIsLookedUpOnceAndKept)
{
    boot.add(u"a", pattern(10, 1));
    gathered g = gather(u"initrd=a initrd=a");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    efi_return_pages(g.bytes, g.addr);
    // A second call in the same test shows that the protocol found is kept between calls, not
    // merely within one.
    g = gather(u"initrd=a");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    efi_return_pages(g.bytes, g.addr);
    EXPECT_EQ(lookups(), 1u);
    EXPECT_EQ(devpath_from_text_cache, &text.protocol);
    // Two names in the first call and one in the second: each is handed to the conversion,
    // although the protocol is looked up once.
    EXPECT_EQ(text.texts.size(), 3u);
}

TEST_F(OptionFiles, WithoutTheConversionEveryPassAsksAgain)
{
    // Stored with a backslash, because the options' "EFI/a" is opened in that form.
    boot.add(u"EFI\\a", pattern(10, 1));
    const EFI_GUID guid = efi_protocol_guid<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>::value;
    const gathered g = gather(u"initrd=EFI/a initrd=EFI/a initrd=EFI/a");
    ASSERT_EQ(g.status, EFI_SUCCESS);
    size_t n = 0;
    for (const auto &c : fw.calls("LocateProtocol"))
        n += c.guid && efi_guid_equal(*c.guid, guid);
    // Three names, three lookups: a failed lookup is not remembered, so a conversion protocol that
    // appears later would still be found.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(devpath_from_text_cache, nullptr);
    // A missing conversion protocol is no error; the names are simply opened on the boot volume.
    EXPECT_EQ(fw.output(), "");
    efi_return_pages(g.bytes, g.addr);
}

} // namespace
