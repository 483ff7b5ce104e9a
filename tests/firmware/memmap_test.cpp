// Memory-map snapshots: the record's layout, the installed snapshot's order
// of events, and every way the firmware can make a snapshot fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "firmware/memmap.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// Takes snapshots with efi_snapshot_memory_map on the fake firmware and checks them from two
// sides: the raw bytes of the returned block, and the firmware's log of calls. The sequence under
// test is a probe without a buffer, one pool allocation with spare room, an optional configuration
// table install, and one real read. Hooks and injected failures act between those steps, for
// example by adding regions after the probe. Other tests feed hand-made descriptors and headers to
// the functions that read a snapshot. A successful snapshot belongs to the test, which must free
// it or leave it installed as a table.
constexpr UINT64 page = 4096;

// Reads at a byte offset, not through the structure's members, so a shifted member in
// memmap_buffer is caught. The memcpy keeps the read valid at any alignment.
template <class T> T field_at(const memmap_buffer *map, size_t offset)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const UINT8 *>(map) + offset, sizeof v);
    return v;
}

struct MemmapTest : FirmwareTest {
    // Spreads a few regions over the arena so the map has some entries.
    void varied_map()
    {
        const UINT64 b = fw.arena_base();
        fw.shape(b, 16, EfiBootServicesCode);
        fw.shape(b + 64 * page, 8, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        fw.shape(b + 128 * page, 32, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP);
        fw.add_region(0x09000000, 1, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    }
    // Puts n extra descriptors into the map, as firmware activity between
    // a probe and a read would.
    void grow_map(unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            fw.add_region(0x100000000ull + 2 * i * page, 1, EfiReservedMemoryType);
    }
    // Makes a failed read leave outputs that look like a map: a sane stride
    // and version, the whole capacity used, a key, and descriptors of junk.
    // Unlike the fake's poison, these pass every sanity check of a reader.
    void plausible_failed_reads()
    {
        fw.set_poison_failed_outputs(false);
        fw.on_call("GetMemoryMap", [](fake_firmware &, const fake_firmware::call &c) {
            if (c.args[1] == 0)
                return;
            *reinterpret_cast<UINTN *>(c.args[0]) = c.args[5];
            std::memset(reinterpret_cast<void *>(c.args[1]), 0x3C, c.args[5]);
            *reinterpret_cast<UINTN *>(c.args[2]) = 0x1234;
            *reinterpret_cast<UINTN *>(c.args[3]) = sizeof(EFI_MEMORY_DESCRIPTOR);
            *reinterpret_cast<UINT32 *>(c.args[4]) = EFI_MEMORY_DESCRIPTOR_VERSION;
        });
    }
};

TEST_F(MemmapTest, ScratchSnapshotLayout)
{
    varied_map();
    // Has to be taken before the snapshot, because the snapshot's own pool block may change the
    // number of entries.
    const UINTN probe_bytes = fw.memory_map().size() * sizeof(EFI_MEMORY_DESCRIPTOR);

    memmap_buffer *map = nullptr;
    ASSERT_EQ(efi_snapshot_memory_map(&map, 0), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);

    // The probed size plus spare room for 32 more descriptors. With 40-byte descriptors that is
    // 1280 bytes on top.
    const UINT64 capacity = probe_bytes + 32 * sizeof(EFI_MEMORY_DESCRIPTOR);
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].address, static_cast<void *>(map));
    // The header takes 40 bytes and the descriptors follow in the same block, so one free releases
    // everything.
    EXPECT_EQ(pool[0].size, 40 + capacity);
    EXPECT_EQ(pool[0].type, UINT32(EfiLoaderData));
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);

    // The fields at the offsets the kernel reads; the map as it is after
    // the pool block was taken.
    const auto now = fw.memory_map();
    EXPECT_EQ(field_at<UINT64>(map, 0), now.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(field_at<UINT64>(map, 8), sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(field_at<UINT32>(map, 16), EFI_MEMORY_DESCRIPTOR_VERSION);
    // The key must be the current one. Any allocation or install after the read would make it
    // stale.
    EXPECT_EQ(field_at<UINT64>(map, 24), fw.map_key());
    EXPECT_EQ(field_at<UINT64>(map, 32), capacity);
    ASSERT_EQ(efi_memmap_entry_count(map), now.size());
    for (size_t i = 0; i < now.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d;
        // Descriptor i starts at 40 + i * 40, so the second one is at byte 80.
        std::memcpy(&d, reinterpret_cast<UINT8 *>(map) + 40 + i * sizeof d, sizeof d);
        EXPECT_EQ(d.Type, now[i].type) << i;
        EXPECT_EQ(d.PhysicalStart, now[i].start) << i;
        EXPECT_EQ(d.NumberOfPages, now[i].pages) << i;
        EXPECT_EQ(d.Attribute, now[i].attribute) << i;
    }

    // Probe, pool, read: nothing else.
    EXPECT_EQ(fw.sequence({"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "FreePool"}),
              (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap"}));
    auto reads = fw.calls("GetMemoryMap");
    EXPECT_EQ(reads[0].args[5], 0u) << "the probe offers no room";
    EXPECT_EQ(reads[0].args[1], 0u);
    EXPECT_EQ(reads[1].args[5], capacity) << "MemoryMapSize is the capacity before the read";
    EXPECT_EQ(reads[1].args[1], reinterpret_cast<uintptr_t>(map) + 40);
    // The firmware is given pointers into the block itself, so the read fills the header directly.
    // Size, key, stride and version go to offsets 0, 24, 8 and 16, and the descriptors go to 40.
    EXPECT_EQ(reads[1].args[0], reinterpret_cast<uintptr_t>(map) + 0);
    EXPECT_EQ(reads[1].args[2], reinterpret_cast<uintptr_t>(map) + 24);
    EXPECT_EQ(reads[1].args[3], reinterpret_cast<uintptr_t>(map) + 8);
    EXPECT_EQ(reads[1].args[4], reinterpret_cast<uintptr_t>(map) + 16);

    EXPECT_EQ(fw.boot_services()->FreePool(map), EFI_SUCCESS);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MemmapTest, DescriptorStrideComesFromTheFirmware)
{
    // 48 is larger than the structure's 40 bytes. Code that stepped by sizeof would land inside
    // the first descriptor when it looked for the second.
    fw.set_descriptor_size(48);
    varied_map();
    const UINTN probe_bytes = fw.memory_map().size() * 48;
    memmap_buffer *map = nullptr;
    ASSERT_EQ(efi_snapshot_memory_map(&map, 0), EFI_SUCCESS);
    EXPECT_EQ(map->DescriptorSize, 48u);
    // The spare room counts in the firmware's stride as well: 32 * 48 = 1536 bytes, not 1280.
    EXPECT_EQ(map->MapCapacity, probe_bytes + 32 * 48);
    EXPECT_EQ(map->MemoryMapSize, fw.memory_map().size() * 48);
    EXPECT_EQ(efi_memmap_entry_count(map), fw.memory_map().size());
    EXPECT_EQ(efi_memmap_entry(map, 1)->PhysicalStart, fw.memory_map()[1].start);
    (void)fw.boot_services()->FreePool(map);
}

TEST_F(MemmapTest, InstalledSnapshotIsPublishedBeforeItIsFilled)
{
    varied_map();
    bool installed_at_read = false;
    fw.on_call("GetMemoryMap", [&](fake_firmware &f, const fake_firmware::call &c) {
        // The probe passes a null buffer, so only the real read sets the flag.
        if (c.args[1] != 0)
            installed_at_read = f.table(MEMMAP_HANDOVER_TABLE_GUID) != nullptr;
    });
    memmap_buffer *map = nullptr;
    ASSERT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_SUCCESS);
    // Installing a table can itself change the memory map, so the read has to be last for the map
    // and its key to be current.
    EXPECT_TRUE(installed_at_read);
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), map);
    EXPECT_EQ(fw.sequence({"GetMemoryMap", "AllocatePool", "InstallConfigurationTable"}),
              (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                        "GetMemoryMap"}));
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    // The block outlives the boot loader stage when it is installed as a table, so it is typed as
    // reclaimable ACPI memory and not as loader data.
    EXPECT_EQ(pool[0].type, UINT32(EfiACPIReclaimMemory));
    // The table's own pages show in the map it holds.
    bool reclaim_listed = false;
    for (UINT64 i = 0; i < efi_memmap_entry_count(map); i++) {
        const EFI_MEMORY_DESCRIPTOR *d = efi_memmap_entry(map, i);
        const UINT64 at = reinterpret_cast<uintptr_t>(map);
        // The address must fall in the half-open range from the region's start to its end. One
        // entry of the right type that holds it is enough.
        reclaim_listed |= d->Type == EfiACPIReclaimMemory && d->PhysicalStart <= at &&
                          at < d->PhysicalStart + d->NumberOfPages * page;
    }
    EXPECT_TRUE(reclaim_listed);
    // The argument accepts the installed block, which is meant to stay allocated here.
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(MemmapTest, OnlyBitZeroOfTheFlagsCounts)
{
    memmap_buffer *map = nullptr;
    // All bits but the lowest are set, and the result must match flags of 0: loader data and no
    // table.
    ASSERT_EQ(efi_snapshot_memory_map(&map, 0xFFFFFFFE), EFI_SUCCESS);
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.outstanding_pool()[0].type, UINT32(EfiLoaderData));
    (void)fw.boot_services()->FreePool(map);
}

// Pool that comes back filled with a pattern, so that bytes nobody writes show.
decltype(EFI_BOOT_SERVICES::AllocatePool) plain_allocate_pool;
EFI_STATUS EFIAPI patterned_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
    EFI_STATUS status = plain_allocate_pool(type, size, buffer);
    // Fills only after success, as a failed allocation leaves no buffer to write to.
    if (status == EFI_SUCCESS)
        std::memset(*buffer, 0x5C, size);
    return status;
}

TEST_F(MemmapTest, TheFourBytesAfterTheVersionAreNeverWritten)
{
    plain_allocate_pool = fw.boot_services()->AllocatePool;
    fw.boot_services()->AllocatePool = patterned_allocate_pool;
    for (UINT32 flags : {0u, memmap_install}) {
        SCOPED_TRACE(flags);
        memmap_buffer *map = nullptr;
        ASSERT_EQ(efi_snapshot_memory_map(&map, flags), EFI_SUCCESS);
        EXPECT_EQ(field_at<UINT32>(map, 20), 0x5C5C5C5Cu);
        EXPECT_EQ(field_at<UINT32>(map, 16), EFI_MEMORY_DESCRIPTOR_VERSION);
        EXPECT_EQ(field_at<UINT64>(map, 24), fw.map_key());
        if (flags)
            (void)fw.boot_services()->InstallConfigurationTable(&MEMMAP_HANDOVER_TABLE_GUID, nullptr);
        (void)fw.boot_services()->FreePool(map);
    }
    // Nor when a failed read leaves the block published and marked empty.
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
    fw.fail("InstallConfigurationTable", EFI_NOT_FOUND, 2);
    memmap_buffer *map = nullptr;
    EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_DEVICE_ERROR);
    auto *kept = static_cast<memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(field_at<UINT32>(kept, 20), 0x5C5C5C5Cu);
    EXPECT_EQ(field_at<UINT32>(kept, 16), EFI_MEMORY_DESCRIPTOR_VERSION);
    fw.clear_failures();
    (void)fw.boot_services()->InstallConfigurationTable(&MEMMAP_HANDOVER_TABLE_GUID, nullptr);
    (void)fw.boot_services()->FreePool(kept);
    fw.boot_services()->AllocatePool = plain_allocate_pool;
    EXPECT_TRUE(fw.no_leaks());
}

// ---- reading a snapshot ------------------------------------------------------

TEST(MemmapRegion, LastByteOrNothing)
{
    // The last byte is start + pages * 4096 - 1, which may be the highest address but must not go
    // past it. For example, 0x40000000 with 1 page gives 0x40000FFF, and 2^52 pages from 0 end
    // exactly at all ones.
    const UINT64 all = ~UINT64(0);
    struct {
        UINT64 start, pages;
        bool ok;
        UINT64 last;
    } cases[] = {
        {0x40000000, 1, true, 0x40000FFF},
        {0, UINT64(1) << 52, true, all},                      // the whole space
        {all - 0xFFF, 1, true, all},                          // the last page
        {UINT64(1) << 63, UINT64(1) << 51, true, all},
        {0x1000, 0, false, 0},                                // empty
        {0x1000, UINT64(1) << 52, false, 0},                  // one page past 2^64
        {all - 0xFFF, 2, false, 0},
        {0x40000000, (UINT64(1) << 52) + 256, false, 0},      // byte size itself wraps
        {0, all, false, 0},
    };
    for (auto c : cases) {
        EFI_MEMORY_DESCRIPTOR d{EfiConventionalMemory, 0, c.start, 0, c.pages, 0};
        // A marker value, which must survive when the region is refused: the output is written
        // only on success.
        UINT64 last = 0x1234;
        EXPECT_EQ(efi_memmap_region_end(&d, &last), c.ok) << std::hex << c.start << " " << c.pages;
        EXPECT_EQ(last, c.ok ? c.last : 0x1234) << std::hex << c.start << " " << c.pages;
    }
}

TEST(MemmapRegion, EntryCountTrustsNeitherStrideNorSize)
{
    // Room for the 40-byte header and three 48-byte descriptors, aligned to 8 because it is read
    // as a memmap_buffer.
    alignas(8) UINT8 block[40 + 3 * 48] = {};
    auto *map = reinterpret_cast<memmap_buffer *>(block);
    map->MapCapacity = 3 * 48;
    struct {
        UINT64 size, stride, count;
    } cases[] = {
        {3 * 48, 48, 3}, {3 * 48, 40, 3}, {2 * 48 + 47, 48, 2}, {100 * 48, 48, 3},
        {3 * 48, 39, 0}, {3 * 48, 0, 0},  {0, 48, 0}, {3 * 48, 44, 0}, {3 * 48, 41, 0},
    };
    for (auto c : cases) {
        map->MemoryMapSize = c.size;
        map->DescriptorSize = c.stride;
        EXPECT_EQ(efi_memmap_entry_count(map), c.count) << c.size << " " << c.stride;
    }
    map->DescriptorSize = 48;
    // Two strides past the header: 40 + 2 * 48 = 136.
    EXPECT_EQ(reinterpret_cast<UINT8 *>(efi_memmap_entry(map, 2)), block + 40 + 96);
}

// ---- failures -------------------------------------------------------------

TEST_F(MemmapTest, ProbeThatDoesNotAskForRoomIsALoadError)
{
    // EFI_BUFFER_TOO_SMALL is the one useful answer to a probe without room. Even EFI_SUCCESS is
    // refused, as it gives no size to allocate for, and the caller sees EFI_LOAD_ERROR whatever
    // the firmware said.
    for (EFI_STATUS probe : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
        fw.clear_calls();
        fw.clear_failures();
        fw.fail("GetMemoryMap", probe, 1);
        memmap_buffer *map = reinterpret_cast<memmap_buffer *>(0x1234);
        EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_LOAD_ERROR) << probe;
        // The caller's pointer is written only once a snapshot is complete, so the marker is still
        // there.
        EXPECT_EQ(map, reinterpret_cast<memmap_buffer *>(0x1234));
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
        EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MemmapTest, PoolFailureIsPassedOn)
{
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    memmap_buffer *map = nullptr;
    EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    // Only the probe ran; without a block there is nothing to read into.
    EXPECT_EQ(fw.count("GetMemoryMap"), 1u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MemmapTest, InstallFailureFreesTheBlock)
{
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    memmap_buffer *map = nullptr;
    EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(fw.count("GetMemoryMap"), 1u) << "the map is not read";
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MemmapTest, ReadFailureRemovesTheTableAndFreesTheBlock)
{
    for (UINT32 flags : {0u, memmap_install}) {
        fw.clear_calls();
        fw.clear_failures();
        // The second GetMemoryMap call is the real read, so the probe succeeds and the block
        // already exists when the failure comes.
        fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
        memmap_buffer *map = nullptr;
        EXPECT_EQ(efi_snapshot_memory_map(&map, flags), EFI_DEVICE_ERROR);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), nullptr);
        auto installs = fw.calls("InstallConfigurationTable");
        if (flags) {
            // One install with the block and one with NULL to take it back. The table has to go
            // first, because freeing the block first would leave the system table pointing at
            // released memory.
            ASSERT_EQ(installs.size(), 2u);
            EXPECT_NE(installs[0].args[1], 0u);
            EXPECT_EQ(installs[1].args[1], 0u) << "removed with NULL";
            EXPECT_EQ(fw.sequence({"InstallConfigurationTable", "FreePool"}).back(), "FreePool")
                << "removed before the block is freed";
        } else {
            EXPECT_TRUE(installs.empty());
        }
        EXPECT_EQ(fw.count("FreePool"), 1u);
        EXPECT_TRUE(fw.no_leaks());
    }
}

// The block stays published, so it must not hold the failed read's outputs:
// whatever they were, a reader finds a well-formed map with no descriptors.
TEST_F(MemmapTest, RefusedRemovalKeepsTheBlockTheEntryPointsAt)
{
    for (bool plausible : {false, true}) {
        SCOPED_TRACE(plausible ? "plausible outputs" : "poisoned outputs");
        if (plausible)
            plausible_failed_reads();
        fw.clear_calls();
        fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
        fw.fail("InstallConfigurationTable", EFI_NOT_FOUND, 2);
        // What the published block says while the firmware is asked to
        // remove it: emptied already, not only once the removal failed.
        UINT64 size_at_removal = ~UINT64(0);
        fw.on_call("InstallConfigurationTable", [&](fake_firmware &f, const fake_firmware::call &c) {
            if (c.args[1] == 0)
                size_at_removal =
                    static_cast<const memmap_buffer *>(f.table(MEMMAP_HANDOVER_TABLE_GUID))->MemoryMapSize;
        });
        memmap_buffer *map = nullptr;
        EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_DEVICE_ERROR);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(fw.count("FreePool"), 0u);
        auto *entry = static_cast<memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(fw.pool_info(entry).has_value()) << "the entry points at a live block";
        EXPECT_TRUE(fw.no_leaks(true));

        const UINT64 capacity = fw.calls("GetMemoryMap")[1].args[5];
        EXPECT_EQ(entry->MemoryMapSize, 0u);
        EXPECT_EQ(entry->MapKey, 0u);
        EXPECT_EQ(entry->DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
        EXPECT_EQ(entry->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
        EXPECT_EQ(entry->MapCapacity, capacity) << "the block's room is still told";
        EXPECT_EQ(efi_memmap_entry_count(entry), 0u);
        EXPECT_EQ(size_at_removal, 0u);

        // Taken down by hand for the next round.
        fw.clear_failures();
        fw.clear_hooks();
        fw.set_poison_failed_outputs(true);
        ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&MEMMAP_HANDOVER_TABLE_GUID, nullptr), EFI_SUCCESS);
        ASSERT_EQ(fw.boot_services()->FreePool(entry), EFI_SUCCESS);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(MemmapTest, GrowthWithinTheSpareRoomIsAbsorbed)
{
    bool grown = false;
    fw.on_call("AllocatePool", [&](fake_firmware &, const fake_firmware::call &) {
        // Lets the growth happen once only, after the probe has fixed the capacity and before the
        // read.
        if (!grown) {
            grown = true;
            grow_map(31); // the pool block itself may add one more
        }
    });
    const size_t probed = fw.memory_map().size();
    memmap_buffer *map = nullptr;
    ASSERT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_SUCCESS);
    // 31 added regions and one entry from the pool block make 32, so the read fills the capacity
    // to the last byte and must still succeed.
    EXPECT_EQ(efi_memmap_entry_count(map), probed + 32) << "exactly the spare room used";
    EXPECT_EQ(efi_memmap_entry_count(map), fw.memory_map().size());
    EXPECT_EQ(map->MemoryMapSize, map->MapCapacity);
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(MemmapTest, GrowthBeyond32DescriptorsIsBufferTooSmall)
{
    fw.on_call("InstallConfigurationTable", [&](fake_firmware &, const fake_firmware::call &c) {
        // The removal passes NULL through the same function, so this condition keeps the map from
        // growing a second time during cleanup.
        if (c.args[1] != 0)
            grow_map(33);
    });
    memmap_buffer *map = nullptr;
    EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(map, nullptr);
    // The probe and one read. A map that outgrew the spare room is reported to the caller, not
    // retried.
    EXPECT_EQ(fw.count("GetMemoryMap"), 2u) << "no second attempt";
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks());
}

// Firmware whose probe reports sizes that would wrap the block's size.
UINT64 absurd_sizes[2];
EFI_STATUS EFIAPI absurd_probe(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *descriptor_size, UINT32 *)
{
    *size = absurd_sizes[0];
    *descriptor_size = absurd_sizes[1];
    // The status a normal probe gives, so the snapshot code goes on to compute with the sizes.
    return EFI_BUFFER_TOO_SMALL;
}

TEST_F(MemmapTest, ProbeSizesThatWrapAreRefused)
{
    struct {
        UINT64 size, descriptor;
    } cases[] = {
        {~UINT64(0) - 39, 40},     // capacity wraps
        {~UINT64(0) - 32 * 40 - 39, 40}, // 40 + capacity wraps
        {4000, ~UINT64(0) / 16},   // 32 descriptors wrap
    };
    for (auto c : cases) {
        absurd_sizes[0] = c.size;
        absurd_sizes[1] = c.descriptor;
        fw.boot_services()->GetMemoryMap = absurd_probe;
        memmap_buffer *map = nullptr;
        EXPECT_EQ(efi_snapshot_memory_map(&map, memmap_install), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(map, nullptr);
        // A wrapped sum would ask for a tiny block and then offer the firmware far more room than
        // it has.
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
    }
}

} // namespace
