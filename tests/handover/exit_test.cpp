// Leaving boot services: the final map installed before it is read, the
// callback between the read and the exit, and the one retry on a stale key.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "entry/options.h"
#include "firmware/memmap.h"
#include "firmware/system.h"
#include "handover/exit.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

struct callback_run {
    memmap_buffer *map;
    UINT64 key;
    UINT64 map_size;
    std::vector<fake_firmware::region> seen; // the descriptors as the callback found them
    bool installed;                          // the record was the installed table at that moment
};

struct recorder {
    std::vector<callback_run> runs;
    std::vector<EFI_STATUS> answers; // per run; success once they run out
};

EFI_STATUS record_callback(memmap_buffer *map, void *context)
{
    auto *rec = static_cast<recorder *>(context);
    callback_run run{map, map->MapKey, map->MemoryMapSize, {}, false};
    for (UINT64 off = 0; off + map->DescriptorSize <= map->MemoryMapSize; off += map->DescriptorSize) {
        auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->MemoryMap + off);
        run.seen.push_back({d->PhysicalStart, d->NumberOfPages, d->Type, d->Attribute});
    }
    run.installed = fake_firmware::current().table(MEMMAP_HANDOVER_TABLE_GUID) == map;
    rec->runs.push_back(run);
    size_t i = rec->runs.size() - 1;
    return i < rec->answers.size() ? rec->answers[i] : EFI_SUCCESS;
}

bool same_regions(const std::vector<fake_firmware::region> &a, const std::vector<fake_firmware::region> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.start == y.start && x.pages == y.pages && x.type == y.type && x.attribute == y.attribute;
    });
}

struct ExitTest : FirmwareTest {
    EFI_HANDLE image = fw.add_loaded_image(u"");
    recorder rec;

    EFI_STATUS leave() { return efi_leave_boot_services(image, &rec, record_callback); }

    memmap_buffer *installed() const
    {
        return static_cast<memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
    }
    bool pool_holds(const void *p) const
    {
        for (const auto &b : fw.outstanding_pool())
            if (b.address == p)
                return true;
        return false;
    }
    // The services called from the first ExitBootServices on.
    std::vector<std::string> after_first_exit() const
    {
        std::vector<std::string> all = fw.sequence();
        auto it = std::find(all.begin(), all.end(), "ExitBootServices");
        return std::vector<std::string>(it, all.end());
    }
    // Once an exit was tried only the map may be read and the exit tried
    // again: nothing is installed, removed, allocated or freed.
    void expect_only_map_and_exit_after_first_exit() const
    {
        for (const std::string &s : after_first_exit())
            EXPECT_TRUE(s == "ExitBootServices" || s == "GetMemoryMap") << s << " called after the first exit";
    }
    // The record says it holds no descriptors, in a form a reader accepts,
    // and still tells its room: the size offered to the read into it.
    void expect_marked_empty(const memmap_buffer *map) const
    {
        EXPECT_EQ(map->MemoryMapSize, 0u);
        EXPECT_EQ(map->MapKey, 0u);
        EXPECT_EQ(map->DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
        EXPECT_EQ(map->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
        auto reads = fw.calls("GetMemoryMap");
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(map->MapCapacity, reads[1].args[5]);
        EXPECT_EQ(efi_memmap_entry_count(map), 0u);
    }
};

TEST_F(ExitTest, InstallsTheMapBeforeReadingItAndExitsWithItsKey)
{
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited());

    ASSERT_EQ(rec.runs.size(), 1u);
    memmap_buffer *map = rec.runs[0].map;
    EXPECT_EQ(installed(), map);
    EXPECT_TRUE(rec.runs[0].installed);
    EXPECT_TRUE(pool_holds(map));
    for (const auto &b : fw.outstanding_pool())
        if (b.address == map)
            EXPECT_EQ(b.type, EfiACPIReclaimMemory);

    // The installation comes before the read, so the map already lists the
    // table's own pool block.
    std::vector<std::string> seq =
        fw.sequence({"AllocatePool", "InstallConfigurationTable", "GetMemoryMap", "ExitBootServices"});
    std::vector<std::string> want = {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap",
                                     "ExitBootServices"};
    EXPECT_EQ(seq, want);

    auto exits = fw.calls("ExitBootServices");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].args[0], reinterpret_cast<uint64_t>(image));
    EXPECT_EQ(exits[0].args[1], rec.runs[0].key);
    EXPECT_TRUE(same_regions(rec.runs[0].seen, fw.memory_map()));
}

TEST_F(ExitTest, RereadsAChangedMapIntoTheSameRecordAndRetriesOnce)
{
    log_threshold = 10;
    fw.change_map_before_exit(1);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited());
    EXPECT_EQ(fw.output(), "");

    ASSERT_EQ(rec.runs.size(), 2u);
    EXPECT_EQ(rec.runs[0].map, rec.runs[1].map);
    EXPECT_EQ(installed(), rec.runs[1].map);
    EXPECT_TRUE(rec.runs[1].installed);
    EXPECT_NE(rec.runs[0].key, rec.runs[1].key);
    // The firmware's new page is in the second read and not in the first.
    EXPECT_FALSE(same_regions(rec.runs[0].seen, rec.runs[1].seen));
    EXPECT_TRUE(same_regions(rec.runs[1].seen, fw.memory_map()));

    // No second snapshot: nothing but the re-read and the exit follow.
    std::vector<std::string> want = {"ExitBootServices", "GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(after_first_exit(), want);
    EXPECT_EQ(fw.count("AllocatePool"), 1u);
    auto exits = fw.calls("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exits[1].args[1], rec.runs[1].key);
    // The re-read asked for the whole capacity of the record.
    auto reads = fw.calls("GetMemoryMap");
    memmap_buffer *map = rec.runs[1].map;
    EXPECT_EQ(reads.back().args[1], reinterpret_cast<uint64_t>(map->MemoryMap));
    EXPECT_EQ(reads.back().args[0], reinterpret_cast<uint64_t>(&map->MemoryMapSize));
    EXPECT_EQ(reads.back().args[5], map->MapCapacity);
}

TEST_F(ExitTest, AKeyStaleTwiceEndsTheExitWithTheRecordInstalled)
{
    fw.change_map_before_exit(2);
    EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    ASSERT_EQ(rec.runs.size(), 2u);
    EXPECT_EQ(installed(), rec.runs[0].map);
    EXPECT_TRUE(pool_holds(rec.runs[0].map));
    // The second read succeeded: the record holds it.
    EXPECT_EQ(installed()->MapKey, rec.runs[1].key);
    EXPECT_EQ(efi_memmap_entry_count(installed()), rec.runs[1].seen.size());
}

// Failures from the first ExitBootServices on leave the installed record in
// place; only a failed first callback takes it down again, when the firmware
// lets it.  A record left after a failed re-read says it is empty.
struct exit_failure_case {
    const char *name;
    const char *service;
    EFI_STATUS status;
    unsigned nth;             // 0: every call
    unsigned map_changes;     // ExitBootServices calls that find the map changed
    std::vector<EFI_STATUS> callback_answers;
    EFI_STATUS expected;
    size_t callback_runs;
    bool table_stays;
    bool marked_empty;        // else the record holds the last successful read
};

struct ExitFailureTest : ExitTest, ::testing::WithParamInterface<exit_failure_case> {};

TEST_P(ExitFailureTest, ReturnsTheFirstFailureAndKeepsOrDropsTheRecord)
{
    const exit_failure_case &c = GetParam();
    log_threshold = 10;
    if (c.service != nullptr)
        fw.fail(c.service, c.status, c.nth);
    fw.change_map_before_exit(c.map_changes);
    rec.answers = c.callback_answers;

    EXPECT_EQ(leave(), c.expected);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(rec.runs.size(), c.callback_runs);
    EXPECT_EQ(fw.output(), ""); // the caller reports the failure
    expect_only_map_and_exit_after_first_exit();
    if (c.table_stays) {
        ASSERT_FALSE(rec.runs.empty());
        memmap_buffer *map = rec.runs[0].map;
        EXPECT_EQ(installed(), map);
        ASSERT_TRUE(pool_holds(map));
        if (c.marked_empty) {
            expect_marked_empty(map);
        } else {
            EXPECT_EQ(map->MapKey, rec.runs.back().key);
            EXPECT_EQ(efi_memmap_entry_count(map), rec.runs.back().seen.size());
            EXPECT_GT(efi_memmap_entry_count(map), 0u);
        }
    } else {
        EXPECT_FALSE(c.marked_empty);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_TRUE(fw.no_leaks());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExitFailureTest,
    ::testing::Values(
        // GetMemoryMap: 1 probe, 2 the read into the record, 3 the re-read.
        exit_failure_case{"SnapshotProbe", "GetMemoryMap", EFI_DEVICE_ERROR, 1, 0, {}, EFI_LOAD_ERROR, 0, false,
                          false},
        exit_failure_case{"SnapshotRead", "GetMemoryMap", EFI_DEVICE_ERROR, 2, 0, {}, EFI_DEVICE_ERROR, 0, false,
                          false},
        exit_failure_case{"SnapshotPool", "AllocatePool", EFI_OUT_OF_RESOURCES, 0, 0, {}, EFI_OUT_OF_RESOURCES, 0,
                          false, false},
        exit_failure_case{"FirstCallback", nullptr, 0, 0, 0, {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, false, false},
        // The table's removal (the second install call) refused: the block stays with it.
        exit_failure_case{"FirstCallbackRemovalRefused", "InstallConfigurationTable", EFI_NOT_FOUND, 2, 0,
                          {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, true, false},
        exit_failure_case{"FirstExit", "ExitBootServices", EFI_DEVICE_ERROR, 1, 0, {}, EFI_DEVICE_ERROR, 1, true,
                          false},
        // The re-read fails: too small keeps the size it reports, a device
        // error leaves every output poisoned.
        exit_failure_case{"Reread", "GetMemoryMap", EFI_BUFFER_TOO_SMALL, 3, 1, {}, EFI_BUFFER_TOO_SMALL, 1, true,
                          true},
        exit_failure_case{"RereadDeviceError", "GetMemoryMap", EFI_DEVICE_ERROR, 3, 1, {}, EFI_DEVICE_ERROR, 1,
                          true, true},
        exit_failure_case{"SecondCallback", nullptr, 0, 0, 1, {EFI_SUCCESS, EFI_ABORTED}, EFI_ABORTED, 2, true,
                          false},
        exit_failure_case{"SecondExit", "ExitBootServices", EFI_DEVICE_ERROR, 2, 1, {}, EFI_DEVICE_ERROR, 2, true,
                          false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExitTest, AMapThatOutgrewTheRecordFailsTheReread)
{
    // More than 32 new descriptors between the read and the exit: single
    // pages of alternating types, so that no two of them merge.
    int exits = 0;
    fw.before_exit_boot_services([&exits](fake_firmware &f) {
        if (exits++ != 0)
            return;
        for (int i = 0; i < 40; i++) {
            EFI_PHYSICAL_ADDRESS a = 0;
            EFI_MEMORY_TYPE type = i % 2 ? EfiBootServicesData : EfiRuntimeServicesData;
            ASSERT_EQ(f.boot_services()->AllocatePages(AllocateAnyPages, type, 1, &a), EFI_SUCCESS);
        }
    });
    EXPECT_EQ(leave(), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(rec.runs.size(), 1u);
    ASSERT_EQ(installed(), rec.runs[0].map);
    // The firmware's answer told the size it needs and left the first
    // read's descriptors and key behind: none of it may stay published.
    expect_marked_empty(installed());
}

TEST_F(ExitTest, StopsPciBusMastersFirstOnlyWhenAsked)
{
    opt_disable_early_pci_dma = 1;
    ASSERT_EQ(leave(), EFI_SUCCESS);
    std::vector<std::string> seq = fw.sequence({"LocateHandleBuffer", "GetMemoryMap"});
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.front(), "LocateHandleBuffer");
}

TEST_F(ExitTest, LeavesPciAloneByDefault)
{
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("LocateHandleBuffer"), 0u);
}

} // namespace

namespace {

// Whether the image's copies may still go to the firmware, seen at each
// callback run and at each ExitBootServices call.
std::vector<int> copies_allowed;

EFI_STATUS note_exit_state(memmap_buffer *, void *)
{
    copies_allowed.push_back(fw_exit_started == 0);
    return EFI_SUCCESS;
}

TEST_F(ExitTest, FirmwareCopiesEndWithTheFirstExitCall)
{
    copies_allowed.clear();
    fw.change_map_before_exit(1);
    fw.on_call("ExitBootServices", [](fake_firmware &, const fake_firmware::call &) {
        copies_allowed.push_back(fw_exit_started == 0);
    });
    ASSERT_EQ(efi_leave_boot_services(image, nullptr, note_exit_state), EFI_SUCCESS);
    // First callback, first exit (refused), callback again, second exit: only
    // the first callback runs before ExitBootServices was ever called.
    EXPECT_EQ(copies_allowed, (std::vector<int>{1, 0, 0, 0}));
}

} // namespace
