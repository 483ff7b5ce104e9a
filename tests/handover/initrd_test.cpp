// The initrd: the LoadFile2 vendor media path first, "initrd=" files only when
// the firmware knows no such path, measurement, the table and every failure's
// clean-up.

#include <cstdio>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/tcg2.h"
#include "entry/options.h"
#include "firmware/measure.h"
#include "firmware/pages.h"
#include "handover/initrd.h"
#include "handover/option_files.h"
#include "tests/handover/fake_files.h"

namespace {

// Runs efi_obtain_initrd against fake firmware and checks what the call leaves behind: the
// configuration table, the pages, the printed text and the measurements. Tests put an initrd
// behind a LoadFile2 path, as files on a fake boot volume, or both, make the call, and then read
// the result back from the fakes' records. The file event list and the cached conversion protocol
// are shared by the whole process, so the fixture resets them before a test starts. Tests that
// loop over cases also reset the fakes between rounds, because the installed protocols and files
// persist from one round to the next.
constexpr UINT64 no_limit = ~UINT64(0);
// Tests compare the whole output with these texts, so wording, order and the CR LF endings must
// match what is printed byte for byte.
constexpr char failed_prefix[] = "EFI stub: ERROR: Failed to load initrd: 0x";
constexpr char loaded_by_path[] = "EFI stub: Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path\r\n";
constexpr char loaded_by_option[] = "EFI stub: Loaded initrd from command line option\r\n";
constexpr char measured[] = "EFI stub: Measured initrd data into PCR 9\r\n";

// Builds the complete error line for a status. The number is hexadecimal without padding, so
// EFI_DEVICE_ERROR gives "0x8000000000000007" and CR LF.
std::string failed(EFI_STATUS s)
{
    // A 64-bit status needs at most 16 hex digits and the NUL, so 32 characters cannot cut it
    // short.
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(s));
    return std::string(failed_prefix) + hex + "\r\n";
}

// What a measurement protocol was asked to measure.
struct fake_tcg2 {
    // Must stay the first member: hash_log_extend gets a pointer to this field and casts it back
    // to the whole fake_tcg2.
    EFI_TCG2_PROTOCOL protocol{};
    EFI_STATUS answer = EFI_SUCCESS;
    struct call {
        UINT64 data, size;
        UINT32 pcr;
    };
    std::vector<call> calls;
    // Only this one entry is filled in; the initializer above leaves the other function pointers
    // null.
    fake_tcg2() { protocol.HashLogExtendEvent = hash_log_extend; }
    // Static, with the firmware calling convention, so that it fits the protocol's function
    // pointer. The unnamed flags argument is not recorded.
    static EFI_STATUS EFIAPI hash_log_extend(EFI_TCG2_PROTOCOL *self, UINT64, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                             EFI_TCG2_EVENT *event)
    {
        auto *t = reinterpret_cast<fake_tcg2 *>(self);
        // The call is recorded before the answer is returned, so a measurement that fails still
        // counts as one that was asked for.
        t->calls.push_back({data, size, event->Header.PCRIndex});
        return t->answer;
    }
};

// Starts with a boot volume installed and no LoadFile2 path. A test that does not install lf2
// therefore takes the "initrd=" route.
struct Initrd : FirmwareTest {
    fake_volume boot{"boot"};
    EFI_HANDLE boot_handle = nullptr;
    fake_load_file2 lf2;
    // All 24 bytes of the path, with the end node that begins at offset 20, copied so that lf2 can
    // be installed under the same path the code asks for.
    const path_bytes media_path{initrd_media_device_path.bytes, initrd_media_device_path.bytes + 24};

    Initrd()
    {
        // The cache may hold a pointer to a protocol object owned by an earlier test, which no
        // longer exists.
        devpath_from_text_cache = nullptr;
        fake_file_events.clear();
        boot_handle = boot.install(fw);
    }
    // Cleared on the way out as well, so that no later fixture inherits a pointer into this one.
    ~Initrd() override { devpath_from_text_cache = nullptr; }

    // Adds a loaded image whose device is the boot volume, which is where files named in the
    // options are looked for. Each call makes another image.
    EFI_LOADED_IMAGE_PROTOCOL *image(const std::u16string &options)
    {
        return fw.loaded_image(fw.add_loaded_image(options, boot_handle));
    }
    void offer_load_file2(std::vector<uint8_t> data)
    {
        lf2.data = std::move(data);
        lf2.install(fw, media_path);
    }
    // Finds the installed table by its GUID. Null means no table is installed, which is what the
    // failure tests expect.
    const initrd_table *table() const
    {
        return static_cast<const initrd_table *>(fw.table(TAVRO_EFI_INITRD_MEDIA_GUID));
    }
    // The fake firmware's physical addresses are ordinary pointers in this process, so loaded data
    // can be read straight from the address in the table.
    static std::vector<uint8_t> bytes_at(UINT64 addr, UINT64 n)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(addr);
        return std::vector<uint8_t>(p, p + n);
    }
    // Counts file opens and volume opens alike, since "open volume boot" starts with "open " too.
    // Zero therefore means that not even the boot volume was touched.
    size_t files_opened() const
    {
        size_t n = 0;
        for (const std::string &e : fake_file_events)
            n += e.rfind("open ", 0) == 0;
        return n;
    }
    // A failed call leaves nothing: no pages, no pool, no table.
    void expect_nothing_left() const
    {
        EXPECT_TRUE(fw.no_leaks());
        EXPECT_EQ(table(), nullptr);
        EXPECT_EQ(boot.open_handles(), 0u);
    }
};

TEST_F(Initrd, TheDevicePathAskedForIsTheVendorMediaPath)
{
    // Written out here in full rather than taken from the header, so that a changed byte in
    // initrd_media_device_path makes the test fail.
    const uint8_t expected[24] = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    ASSERT_EQ(efi_obtain_initrd(nullptr, no_limit, no_limit, nullptr), EFI_SUCCESS);
    const auto calls = fw.calls("LocateDevicePath");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(efi_guid_equal(*calls[0].guid, efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value));
    const auto *asked = reinterpret_cast<const uint8_t *>(calls[0].args[2]);
    EXPECT_EQ(std::memcmp(asked, expected, sizeof(expected)), 0);
    // Equal bytes are not enough: the lookup has to be given the shared constant itself, not a
    // copy of it.
    EXPECT_EQ(static_cast<const void *>(asked), static_cast<const void *>(initrd_media_device_path.bytes));
}

TEST_F(Initrd, NoinitrdLoadsNothingAtAll)
{
    // Both sources are on offer, so if nothing is loaded, only the option can be the cause.
    offer_load_file2(pattern(100, 1));
    boot.add(u"a", pattern(100, 2));
    EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a");
    log_threshold = 10;
    // These values all have bit 0 set, alone or with other bits. The value 2 further down has it
    // clear and must load from the same arrangement.
    for (uint8_t value : {1, 3, 0xff}) {
        SCOPED_TRACE(int(value));
        opt_no_initrd = value;
        fw.clear_calls();
        initrd_table *out = nullptr;
        EXPECT_EQ(efi_obtain_initrd(loaded, no_limit, no_limit, &out), EFI_SUCCESS);
        EXPECT_TRUE(fw.calls().empty());
        EXPECT_TRUE(lf2.calls.empty());
        EXPECT_EQ(files_opened(), 0u);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(table(), nullptr);
    }
    // Only bit 0 counts.
    opt_no_initrd = 2;
    EXPECT_EQ(efi_obtain_initrd(loaded, no_limit, no_limit, nullptr), EFI_SUCCESS);
    EXPECT_NE(table(), nullptr);
}

TEST_F(Initrd, TheLoadFile2InitrdIsLoadedIntoPagesOfItsSize)
{
    const auto data = pattern(100000, 3);
    offer_load_file2(data);
    boot.add(u"a", pattern(10, 4));
    // Lies 4 GiB beyond the arena, so the fake can satisfy it. The soft limit passed is no limit
    // at all, so the single AllocatePages call has to carry this value.
    const UINT64 hard = fw.arena_end() + 0x100000000ull - 1;
    // Messages are printed when their level is below the threshold, so 10 lets both errors (3) and
    // information (6) through.
    log_threshold = 10;
    initrd_table *out = nullptr;
    ASSERT_EQ(efi_obtain_initrd(image(u"initrd=a"), no_limit, hard, &out), EFI_SUCCESS);

    const initrd_table *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(out, t);
    EXPECT_EQ(t->load_size, data.size());
    EXPECT_EQ(bytes_at(t->load_address, t->load_size), data);
    // The pool and the pages belong to the kernel now.
    const auto pool = fw.pool_info(t);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size, sizeof(initrd_table));
    EXPECT_EQ(pool->type, EfiLoaderData);
    // 100000 bytes round up to two granules of 65536, which is 131072 bytes or 32 pages of 4096. A
    // single block of that size also shows that none of the extra pages taken for alignment are
    // still held.
    const auto pages = fw.outstanding_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, t->load_address);
    EXPECT_EQ(pages[0].pages, 32u); // 100000 bytes in 64 KiB steps
    EXPECT_EQ(pages[0].type, EfiLoaderData);
    EXPECT_EQ(t->load_address % page_granule, 0u);
    ASSERT_EQ(fw.calls("AllocatePages").size(), 1u);
    // The limit is the last usable address, so it is rounded as limit + 1. If hard + 1 were
    // 0x12345000, the call would ask for 0x1233ffff.
    EXPECT_EQ(fw.calls("AllocatePages")[0].args[3], ((hard + 1) & ~(page_granule - 1)) - 1);

    // Size probe without a buffer, then the load, both on the end node that
    // the found handle's path does not cover.
    ASSERT_EQ(lf2.calls.size(), 2u);
    const auto *rest = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(initrd_media_device_path.bytes + 20);
    for (const auto &c : lf2.calls) {
        EXPECT_EQ(c.path, rest);
        EXPECT_FALSE(c.boot_policy);
    }
    EXPECT_EQ(lf2.calls[0].size_in, 0u);
    EXPECT_EQ(lf2.calls[0].buffer, nullptr);
    EXPECT_EQ(lf2.calls[1].size_in, data.size());
    // The load writes straight into the final pages; there is no intermediate buffer to copy from.
    EXPECT_EQ(reinterpret_cast<UINT64>(lf2.calls[1].buffer), t->load_address);
    // The "initrd=" option is not looked at.
    EXPECT_EQ(files_opened(), 0u);
    EXPECT_EQ(fw.output(), loaded_by_path);
}

TEST_F(Initrd, FilesAreTheRouteOnlyWhenNoLoadFile2PathExists)
{
    // Together the files have 70000 bytes, more than one 64 KiB granule, so the buffer has to grow
    // between them and the first file must survive the move.
    const auto a = pattern(40000, 5), b = pattern(30000, 6);
    boot.add(u"a", a);
    boot.add(u"b", b);
    log_threshold = 10;
    initrd_table *out = nullptr;
    ASSERT_EQ(efi_obtain_initrd(image(u"initrd=a initrd=b"), no_limit, no_limit, &out), EFI_SUCCESS);
    const initrd_table *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(out, t);
    EXPECT_EQ(t->load_size, a.size() + b.size());
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(bytes_at(t->load_address, t->load_size), joined);
    EXPECT_EQ(fw.output(), loaded_by_option);
}

TEST_F(Initrd, ALoadFile2HandleWithoutTheProtocolCountsAsNone)
{
    // The lookup's HandleProtocol answering EFI_NOT_FOUND leads to the files.
    offer_load_file2(pattern(10, 1));
    boot.add(u"a", pattern(20, 2));
    const EFI_GUID lf2_guid = efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value;
    // The filter limits the failure to LoadFile2 requests. HandleProtocol must go on working for
    // the boot volume, or the file route would fail as well.
    fw.fail_if("HandleProtocol", EFI_NOT_FOUND,
               [lf2_guid](const fake_firmware::call &c) { return c.guid && efi_guid_equal(*c.guid, lf2_guid); });
    ASSERT_EQ(efi_obtain_initrd(image(u"initrd=a"), no_limit, no_limit, nullptr), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->load_size, 20u);
    EXPECT_TRUE(lf2.calls.empty());
}

struct quiet_case {
    const char *what;
    std::optional<std::u16string> options; // none: no loaded image
    // Runs after the common set-up of the round, with the whole fixture at hand, so a case can
    // change any fake.
    std::function<void(Initrd &)> arrange;
    std::string output;
};

// Having no initrd is a success: the status is EFI_SUCCESS, the output pointer keeps its null, and
// no table is installed.
TEST_F(Initrd, NoInitrdIsNoFailure)
{
    const quiet_case cases[] = {
        {"neither a path nor an option", u"quiet", [](Initrd &) {}, ""},
        {"an option but no loaded image", std::nullopt, [](Initrd &t) { t.boot.add(u"a", pattern(5, 1)); }, ""},
        {"options that name only empty files", u"initrd=a", [](Initrd &t) { t.boot.add(u"a", {}); }, ""},
        // The gathering's own message stays; nothing more is printed.
        {"a boot device without a file system", u"initrd=a",
         [](Initrd &t) {
             t.boot.add(u"a", pattern(5, 1));
             t.fw.uninstall_protocol(t.boot_handle, efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value);
         },
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
    };
    log_threshold = 10;
    for (const quiet_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the file system that a case may have removed, so that a case does not depend
        // on its place in the list.
        if (!fw.protocol_on(boot_handle, efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value))
            fw.install_protocol(boot_handle, &boot.protocol);
        boot.files.clear();
        // Without options the image pointer itself is null, and the call has to accept that.
        EFI_LOADED_IMAGE_PROTOCOL *loaded = c.options ? image(*c.options) : nullptr;
        c.arrange(*this);
        fw.clear_output();
        initrd_table *out = nullptr;
        EXPECT_EQ(efi_obtain_initrd(loaded, no_limit, no_limit, &out), EFI_SUCCESS);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(fw.output(), c.output);
        expect_nothing_left();
    }
}

// One way to fail, the status expected for it, and whatever text comes before the final error
// line.
struct failure_case {
    const char *what;
    bool load_file2; // offer a LoadFile2 initrd (else "initrd=a" on the boot volume)
    std::function<void(Initrd &)> arrange;
    EFI_STATUS status;
    std::string before; // what the file gathering printed first
};

TEST_F(Initrd, EveryFailureIsReportedOnceAndLeavesNothing)
{
    const EFI_GUID lf2_guid = efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value;
    // LoadFile2 cases stand first because the path is uninstalled once and not restored. A probe
    // has to answer EFI_BUFFER_TOO_SMALL; success and any other error both become EFI_LOAD_ERROR,
    // as does a failed load. Lookup, allocation and table errors keep their own status. The probed
    // size close to the maximum would wrap when rounded up to a granule and has to end in
    // EFI_OUT_OF_RESOURCES, not in a tiny allocation.
    const failure_case cases[] = {
        {"lookup fails otherwise", true, [](Initrd &t) { t.fw.fail("LocateDevicePath", EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, ""},
        {"protocol refused otherwise", true,
         [lf2_guid](Initrd &t) {
             t.fw.fail_if("HandleProtocol", EFI_ACCESS_DENIED, [lf2_guid](const fake_firmware::call &c) {
                 return c.guid && efi_guid_equal(*c.guid, lf2_guid);
             });
         },
         EFI_ACCESS_DENIED, ""},
        {"size probe succeeds", true, [](Initrd &t) { t.lf2.probe_status = EFI_SUCCESS; }, EFI_LOAD_ERROR, ""},
        {"size probe fails", true, [](Initrd &t) { t.lf2.probe_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR, ""},
        {"pages run out", true, [](Initrd &t) { t.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, ""},
        // The loader's initrd exists: no files are read in its place.
        {"pages not found", true, [](Initrd &t) { t.fw.fail("AllocatePages", EFI_NOT_FOUND); }, EFI_NOT_FOUND, ""},
        {"a probed size no memory holds", true, [](Initrd &t) { t.lf2.probed_size = ~UINTN(0) - 10; },
         EFI_OUT_OF_RESOURCES, ""},
        {"load fails", true, [](Initrd &t) { t.lf2.load_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR, ""},
        {"load reports more than the probe", true, [](Initrd &t) { t.lf2.loaded_size = 100001; }, EFI_LOAD_ERROR,
         ""},
        {"table pool", true, [](Initrd &t) { t.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, ""},
        {"table installation", true,
         [](Initrd &t) { t.fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES, ""},
        {"file missing", false, [](Initrd &t) { t.boot.files.clear(); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: a\r\n"},
        {"file unreadable", false, [](Initrd &t) { t.boot.files[u"a"].read_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
        {"table pool after files", false, [](Initrd &t) { t.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, ""},
        {"table installation after files", false,
         [](Initrd &t) { t.fw.fail("InstallConfigurationTable", EFI_INVALID_PARAMETER); }, EFI_INVALID_PARAMETER,
         ""},
    };
    EFI_HANDLE lf2_handle = lf2.install(fw, media_path);
    bool offered = true;
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_failures();
        // The normal answer to a probe without a buffer; an earlier case may have replaced it.
        lf2.probe_status = EFI_BUFFER_TOO_SMALL;
        lf2.load_status = EFI_SUCCESS;
        // Emptied so that a size set by an earlier case does not carry over into this one.
        lf2.loaded_size.reset();
        lf2.probed_size.reset();
        lf2.calls.clear();
        // Exactly 100000 bytes: the case that reports 100001 loaded bytes is over the probe by
        // one.
        lf2.data = pattern(100000, 7);
        if (!c.load_file2 && offered) {
            fw.uninstall_protocol(lf2_handle, lf2_guid);
            offered = false;
        }
        ASSERT_EQ(offered, c.load_file2) << "LoadFile2 cases come first";
        boot.files.clear();
        boot.add(u"a", pattern(3000, 8));
        EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a");
        fake_file_events.clear();
        c.arrange(*this);
        fw.clear_output();
        // A recognizable value that is never dereferenced. Finding it again after the call proves
        // that a failure does not write the output pointer, not even with null.
        initrd_table *out = reinterpret_cast<initrd_table *>(0x1234);
        EXPECT_EQ(efi_obtain_initrd(loaded, no_limit, no_limit, &out), c.status);
        EXPECT_EQ(out, reinterpret_cast<initrd_table *>(0x1234));
        // The error is the last thing printed, once.
        EXPECT_EQ(fw.output(), c.before + failed(c.status));
        fw.clear_failures();
        expect_nothing_left();
        // File "a" is on the boot volume in these cases too, so an open here would mean that a
        // failing LoadFile2 had fallen back to files.
        if (c.load_file2)
            EXPECT_EQ(files_opened(), 0u);
    }
}

TEST_F(Initrd, TheInitrdIsMeasuredWhenItHasBytes)
{
    fake_tcg2 tcg2;
    fw.install_protocol(nullptr, &tcg2.protocol);
    log_threshold = 10;
    offer_load_file2(pattern(5000, 9));
    // A null image will do, because the options are not needed once the LoadFile2 path is found.
    ASSERT_EQ(efi_obtain_initrd(nullptr, no_limit, no_limit, nullptr), EFI_SUCCESS);
    ASSERT_EQ(tcg2.calls.size(), 1u);
    // The measurement covers the bytes at their final address, the same ones the table hands to
    // the kernel.
    EXPECT_EQ(tcg2.calls[0].data, table()->load_address);
    EXPECT_EQ(tcg2.calls[0].size, 5000u);
    EXPECT_EQ(tcg2.calls[0].pcr, 9u);
    EXPECT_EQ(fw.output(), std::string(loaded_by_path) + measured);
}

TEST_F(Initrd, AMeasurementThatDoesNotHappenChangesNothingElse)
{
    struct {
        const char *what;
        EFI_STATUS answer;
        size_t bytes;
        size_t measurements;
        std::string measure_output; // the measurement's own words
    } cases[] = {
        {"no measurement protocol", EFI_SUCCESS, 5000, 0, ""}, // installed after this case
        {"measurement fails", EFI_DEVICE_ERROR, 5000, 1,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
        {"an empty initrd", EFI_SUCCESS, 0, 0, ""},
    };
    fake_tcg2 tcg2;
    lf2.install(fw, media_path);
    log_threshold = 10;
    // The first round has to run before any handle carries the measurement protocol.
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first)
            fw.install_protocol(nullptr, &tcg2.protocol);
        tcg2.answer = c.answer;
        tcg2.calls.clear();
        lf2.data = pattern(c.bytes, 1);
        fw.clear_output();
        initrd_table *out = nullptr;
        // A failed measurement is only a warning; the initrd is still installed and the call
        // succeeds.
        ASSERT_EQ(efi_obtain_initrd(nullptr, no_limit, no_limit, &out), EFI_SUCCESS);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, table());
        // An empty LoadFile2 initrd still gets a table, with size 0. On the file route, by
        // contrast, options naming only empty files produce no table.
        EXPECT_EQ(out->load_size, c.bytes);
        EXPECT_EQ(tcg2.calls.size(), c.measurements);
        EXPECT_EQ(fw.output(), loaded_by_path + c.measure_output);
        if (first)
            first = false;
    }
}

TEST_F(Initrd, TheLengthIsWhatTheLoadReports)
{
    // Fewer bytes than the probe asked room for: the pages stay as taken,
    // the table and the measurement cover what the load delivered.
    fake_tcg2 tcg2;
    fw.install_protocol(nullptr, &tcg2.protocol);
    // The probe reports 100000 bytes and the load then delivers only 60000.
    offer_load_file2(pattern(100000, 3));
    lf2.loaded_size = 60000;
    ASSERT_EQ(efi_obtain_initrd(nullptr, no_limit, no_limit, nullptr), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->load_size, 60000u);
    ASSERT_EQ(tcg2.calls.size(), 1u);
    EXPECT_EQ(tcg2.calls[0].size, 60000u);
    const auto pages = fw.outstanding_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, table()->load_address);
    // 60000 bytes would fit in 16 pages, so 32 shows that the block is not trimmed after the load.
    EXPECT_EQ(pages[0].pages, 32u);
}

TEST_F(Initrd, TheFilesAreTakenBelowBothLimitsInTheirOrder)
{
    // The soft limit first; the hard one only once the soft one runs out.
    boot.add(u"a", pattern(100, 1));
    // The soft limit is the arena's last byte and the hard one lies further up, so memory can be
    // found under both and only the injected failure forces the second attempt.
    const UINT64 soft = fw.arena_end() - 1;
    const UINT64 hard = fw.arena_end() + 0x7fffffff;
    const UINT64 soft_asked = ((soft + 1) & ~(page_granule - 1)) - 1;
    const UINT64 hard_asked = ((hard + 1) & ~(page_granule - 1)) - 1;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a");
    fw.clear_calls();
    // The 1 makes only the first AllocatePages call fail; the retry with the hard limit goes
    // through.
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 1);
    ASSERT_EQ(efi_obtain_initrd(loaded, soft, hard, nullptr), EFI_SUCCESS);
    std::vector<UINT64> limits;
    for (const auto &call : fw.calls("AllocatePages"))
        limits.push_back(call.args[3]);
    EXPECT_EQ(limits, (std::vector<UINT64>{soft_asked, hard_asked}));
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->load_size, 100u);
}

// The information messages are level 6, the error level 3: each is hidden
// at its own level and shown one above it.
TEST_F(Initrd, MessagesCarryTheirLevels)
{
    const EFI_GUID lf2_guid = efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value;
    fake_tcg2 tcg2;
    fw.install_protocol(nullptr, &tcg2.protocol);
    const EFI_HANDLE lf2_handle = lf2.install(fw, media_path);
    lf2.data = pattern(100, 1);
    boot.add(u"a", pattern(100, 2));
    const struct {
        const char *what;
        bool load_file2; // cases with the LoadFile2 initrd come first
        // EFI_SUCCESS is the wrong answer to a size probe, which makes it a simple way to provoke
        // the error message.
        EFI_STATUS probe;
        INT32 threshold;
        std::string output;
    } cases[] = {
        {"path route at 6", true, EFI_BUFFER_TOO_SMALL, 6, ""},
        {"path route at 7", true, EFI_BUFFER_TOO_SMALL, 7, std::string(loaded_by_path) + measured},
        {"failure at 3", true, EFI_SUCCESS, 3, ""},
        {"failure at 4", true, EFI_SUCCESS, 4, failed(EFI_LOAD_ERROR)},
        {"option route at 6", false, EFI_BUFFER_TOO_SMALL, 6, ""},
        {"option route at 7", false, EFI_BUFFER_TOO_SMALL, 7, std::string(loaded_by_option) + measured},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs once, at the first file case. From then on the same call takes the "initrd=" route.
        if (!c.load_file2 && fw.protocol_on(lf2_handle, lf2_guid))
            fw.uninstall_protocol(lf2_handle, lf2_guid);
        lf2.probe_status = c.probe;
        EFI_LOADED_IMAGE_PROTOCOL *loaded = image(u"initrd=a");
        log_threshold = c.threshold;
        fw.clear_output();
        (void)efi_obtain_initrd(loaded, no_limit, no_limit, nullptr);
        EXPECT_EQ(fw.output(), c.output);
    }
}

TEST_F(Initrd, ItsMessagesAreInformationOnly)
{
    offer_load_file2(pattern(10, 1));
    fake_tcg2 tcg2;
    fw.install_protocol(nullptr, &tcg2.protocol);
    ASSERT_EQ(efi_obtain_initrd(nullptr, no_limit, no_limit, nullptr), EFI_SUCCESS);
    // The measurement did take place, so the empty output below is due to the threshold and not to
    // a skipped step.
    EXPECT_EQ(tcg2.calls.size(), 1u);
    EXPECT_EQ(fw.output(), ""); // default threshold 5 hides level 6
}

} // namespace
