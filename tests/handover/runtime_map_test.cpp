// Runtime virtual addresses: the assignment, the buffer it fills and what
// happens around SetVirtualAddressMap.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "entry/options.h"
#include "handover/runtime_map.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

constexpr UINT64 KiB = UINT64(1) << 10;
constexpr UINT64 MiB = UINT64(1) << 20;
constexpr UINT64 GiB = UINT64(1) << 30;
// Placed in VirtualStart beforehand, so a test can tell a descriptor that was never assigned from
// one given an address.
constexpr UINT64 untouched_va = 0x5a5a5a5a5a5a5a5aull;
constexpr UINT64 stride = 48; // firmware descriptors are often larger than the structure

// Sets a runtime type by default and also the EFI_MEMORY_RUNTIME attribute. plain() differs in
// both, so a test using the two helpers does not depend on which of them marks a region.
EFI_MEMORY_DESCRIPTOR runtime(UINT64 start, UINT64 pages, UINT32 type = EfiRuntimeServicesData)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.VirtualStart = untouched_va;
    d.NumberOfPages = pages;
    d.Attribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
    return d;
}

EFI_MEMORY_DESCRIPTOR plain(UINT64 start, UINT64 pages)
{
    EFI_MEMORY_DESCRIPTOR d = runtime(start, pages, EfiConventionalMemory);
    d.Attribute = EFI_MEMORY_WB;
    return d;
}

// A memmap_buffer of exactly its size, descriptors at the given stride; the
// bytes past each structure carry a marker so that copies can be checked.
struct test_map {
    explicit test_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &entries, UINT64 step = stride)
        : step(step), bytes(entries.size() * step)
    {
        // Rounded up to whole 64-bit words, which also aligns the header fields. The trailing
        // parentheses zero the block, so nothing in it is uninitialised.
        storage.reset(new UINT64[(offsetof(memmap_buffer, MemoryMap) + bytes + 7) / 8]());
        map()->MemoryMapSize = bytes;
        map()->DescriptorSize = step;
        map()->DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
        map()->MapCapacity = bytes;
        for (size_t i = 0; i < entries.size(); i++) {
            UINT8 *at = map()->MemoryMap + i * step;
            // Copied as bytes because a step such as 44 puts descriptors at addresses unsuitable
            // for the structure. The smaller of the two sizes keeps an entry inside its own slot
            // if the step is shorter than the structure.
            std::memcpy(at, &entries[i], std::min<UINT64>(step, sizeof(EFI_MEMORY_DESCRIPTOR)));
            // The marker differs per entry, 0xC0 for the first and 0xC1 for the second, so a copy
            // taken from the wrong descriptor is noticed too.
            for (UINT64 b = sizeof(EFI_MEMORY_DESCRIPTOR); b < step; b++)
                at[b] = UINT8(0xC0 + i);
        }
    }
    memmap_buffer *map() { return reinterpret_cast<memmap_buffer *>(storage.get()); }
    UINT8 *descriptors() { return map()->MemoryMap; }
    // Returns a copy, so a value read before a call does not follow later changes to the map.
    EFI_MEMORY_DESCRIPTOR at(size_t i)
    {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, descriptors() + i * step, sizeof(d));
        return d;
    }
    UINT64 step;
    UINT64 bytes;
    std::unique_ptr<UINT64[]> storage;
};

// An out buffer exactly capacity bytes long on the heap, so that the
// sanitizer reports any write past it.
struct out_buffer {
    explicit out_buffer(UINT64 capacity) : capacity(capacity), storage(new UINT64[(capacity + 7) / 8 + 1])
    {
        // A known pattern in every byte lets untouched() and the tail checks tell written bytes
        // from unwritten ones.
        std::memset(storage.get(), 0xAB, capacity);
    }
    EFI_MEMORY_DESCRIPTOR *get() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(storage.get()); }
    UINT8 *bytes() { return reinterpret_cast<UINT8 *>(storage.get()); }
    // Here i counts copied descriptors, not map entries. The copies are packed, so with plain
    // regions in the map the two indexes differ.
    EFI_MEMORY_DESCRIPTOR at(size_t i, UINT64 step = stride)
    {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, bytes() + i * step, sizeof(d));
        return d;
    }
    bool untouched()
    {
        for (UINT64 i = 0; i < capacity; i++)
            if (bytes()[i] != 0xAB)
                return false;
        return true;
    }
    UINT64 capacity;
    std::unique_ptr<UINT64[]> storage;
};

// A fill that gives up sets the global opt_no_vamap. Without a reset on both sides of each test,
// later tests would take the skip path and get identity addresses.
struct RuntimeAssignment : ::testing::Test {
    RuntimeAssignment() { efi_reset_boot_options(); }
    ~RuntimeAssignment() override { efi_reset_boot_options(); }
};

// The window starts at 512 MiB. Region 0 keeps its 4 KiB offset within a 64 KiB granule. Region 1
// is 2 MiB long and 2 MiB aligned, so it moves up to 514 MiB and ends at 516 MiB. Region 2 starts
// 212 KiB past a 2 MiB boundary, which is 3 * 64 + 20, so it lands 20 KiB into the next granule.
// Region 3 is 3 MiB and aligned, so it goes to 518 MiB.
TEST_F(RuntimeAssignment, WorkedExamplePacksRegionsUpwardInMapOrder)
{
    struct row {
        UINT64 physical, pages, expected_va;
    };
    const row rows[] = {
        {2 * GiB + 4 * KiB, 3, 512 * MiB + 4 * KiB},
        {2 * GiB + 258 * MiB, 512, 514 * MiB},
        {2 * GiB + 274 * MiB + 212 * KiB, 1, 516 * MiB + 20 * KiB},
        {2 * GiB + 512 * MiB, 768, 518 * MiB},
    };
    std::vector<EFI_MEMORY_DESCRIPTOR> entries;
    for (const row &r : rows)
        entries.push_back(runtime(r.physical, r.pages));
    test_map m(entries);
    out_buffer out(m.bytes);
    // Starts at a value no run can produce, so the check on count proves that it was written.
    INT32 count = -1;

    EXPECT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));

    ASSERT_EQ(count, 4);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.at(i).VirtualStart, rows[i].expected_va);
        // The whole descriptor is copied, the bytes past the structure too.
        EXPECT_EQ(std::memcmp(out.bytes() + i * stride, m.descriptors() + i * stride, stride), 0);
    }
    EXPECT_EQ(opt_no_vamap, 0);
}

// The first region takes 512 MiB and leaves the window one page further on. The second then goes
// to 514 MiB if it earns 2 MiB alignment, otherwise to the next 64 KiB granule.
TEST_F(RuntimeAssignment, LargeAlignmentNeedsBothSizeAndAlignedStart)
{
    struct row {
        const char *what;
        UINT64 physical, pages, expected_va;
    };
    // Each starts from a fresh window (one region per map).
    const row rows[] = {
        {"2 MiB, 2 MiB aligned", 4 * GiB, 512, 512 * MiB},
        {"4 MiB, 64 KiB aligned only", 4 * GiB + 64 * KiB, 1024, 512 * MiB},
        {"1 MiB, 2 MiB aligned", 4 * GiB, 256, 512 * MiB},
        {"offset kept within the granule", 4 * GiB + 0x3000, 1, 512 * MiB + 0x3000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A small region first pushes the window off 2 MiB alignment.
        test_map m({runtime(3 * GiB, 1), runtime(r.physical, r.pages)});
        out_buffer out(m.bytes);
        INT32 count = 0;
        ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
        EXPECT_EQ(m.at(0).VirtualStart, 512 * MiB);
        // Both conditions are needed. 512 pages at 4 GiB qualify; 1024 pages at 4 GiB + 64 KiB
        // fail on the start, and 256 pages at 4 GiB fail on the size.
        bool big = r.pages * EFI_PAGE_SIZE >= 2 * MiB && (r.physical & (2 * MiB - 1)) == 0;
        // The low 16 bits of the physical start carry over: for the last row that gives 512 MiB +
        // 64 KiB + 0x3000. This keeps physical and virtual addresses equal modulo 64 KiB.
        UINT64 expected = big ? 514 * MiB : 512 * MiB + 64 * KiB + (r.physical & 0xFFFF);
        EXPECT_EQ(m.at(1).VirtualStart, expected);
    }
}

// Plain regions take no window space. The first runtime region uses 8 KiB, and the next one is
// rounded up to 64 KiB past the base.
TEST_F(RuntimeAssignment, OnlyRuntimeDescriptorsAreAssignedAndCopied)
{
    test_map m({plain(1 * GiB, 16), runtime(2 * GiB, 2), plain(3 * GiB, 16), runtime(2 * GiB + MiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;

    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));

    EXPECT_EQ(count, 2);
    EXPECT_EQ(m.at(0).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(2).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(1).VirtualStart, 512 * MiB);
    EXPECT_EQ(m.at(3).VirtualStart, 512 * MiB + 64 * KiB);
    EXPECT_EQ(out.at(0).PhysicalStart, 2 * GiB);
    // Entry 3 of the map is copy 1 in the buffer: copies are packed without gaps for the plain
    // regions.
    EXPECT_EQ(out.at(1).PhysicalStart, 2 * GiB + MiB);
    EXPECT_EQ(out.at(1).VirtualStart, 512 * MiB + 64 * KiB);
    // Nothing beyond the two copies was written.
    for (UINT64 i = 2 * stride; i < out.capacity; i++)
        ASSERT_EQ(out.bytes()[i], 0xAB) << i;
}

// With the option set, runtime regions get VirtualStart equal to PhysicalStart, nothing is copied
// and the count is 0. This is success and not a failure, so the function returns true.
TEST_F(RuntimeAssignment, SkippedMapIsIdentityAndLeavesTheBufferAlone)
{
    opt_no_vamap = 1;
    test_map m({runtime(2 * GiB + 4 * KiB, 3), plain(3 * GiB, 1), runtime(5 * GiB, 512)});
    out_buffer out(m.bytes);
    INT32 count = -1;

    EXPECT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(m.at(0).VirtualStart, 2 * GiB + 4 * KiB);
    EXPECT_EQ(m.at(1).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(2).VirtualStart, 5 * GiB);

    // No buffer at all is fine when the step is skipped.
    test_map again({runtime(6 * GiB, 1)});
    EXPECT_TRUE(efi_fill_runtime_buffer(again.descriptors(), again.bytes, stride, nullptr, 0, &count));
    EXPECT_EQ(again.at(0).VirtualStart, 6 * GiB);
    EXPECT_EQ(opt_no_vamap, 1);
}

// The second run works on a map that already holds assigned addresses. A window kept from the
// first run would put region 0 at 512 MiB + 128 KiB; the test requires 512 MiB again.
TEST_F(RuntimeAssignment, EveryRunStartsAfresh)
{
    test_map m({runtime(2 * GiB, 1), runtime(2 * GiB + MiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(m.at(0).VirtualStart, 512 * MiB);
    EXPECT_EQ(out.at(0).VirtualStart, 512 * MiB);
    EXPECT_EQ(out.at(1).VirtualStart, 512 * MiB + 64 * KiB);
}

// A null map is accepted when its size is 0. The result is a success with a count of 0, so the
// virtual map stays enabled.
TEST_F(RuntimeAssignment, EmptyMapCountsNothing)
{
    out_buffer out(stride);
    INT32 count = 7;
    EXPECT_TRUE(efi_fill_runtime_buffer(nullptr, 0, stride, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(opt_no_vamap, 0);
}

// The buffer was sized by an earlier probe; the final map can hold more
// runtime regions than that.  Then the virtual map is given up as a whole:
// no byte past the buffer, and the map the kernel reads says "not moved".
TEST_F(RuntimeAssignment, MoreRuntimeRegionsThanRoomGivesUpTheVirtualMap)
{
    // Three runtime regions against room for two.
    test_map m({runtime(2 * GiB, 1), plain(3 * GiB, 1), runtime(2 * GiB + MiB, 1), runtime(2 * GiB + 2 * MiB, 1)});
    out_buffer out(2 * stride);
    INT32 count = -1;

    EXPECT_FALSE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));

    EXPECT_EQ(count, 0);
    EXPECT_EQ(opt_no_vamap, 1); // so the handover skips SetVirtualAddressMap
    // Not even the two copies that would have fitted are there, so the fit has to be settled
    // before the first copy is made.
    EXPECT_TRUE(out.untouched());
    // The runtime regions fall back to identity, including those that had room. A mix of moved and
    // unmoved regions would describe a mapping that was never installed.
    EXPECT_EQ(m.at(0).VirtualStart, 2 * GiB);
    EXPECT_EQ(m.at(1).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(2).VirtualStart, 2 * GiB + MiB);
    EXPECT_EQ(m.at(3).VirtualStart, 2 * GiB + 2 * MiB);

    // A retried exit re-reads the map; the decision stays.
    EXPECT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    // This time the result is true, because opt_no_vamap is already 1 and the call takes the skip
    // path, where the size of the buffer does not matter.
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(out.untouched());
}

// The map has three descriptors but only two are runtime, and 2 * 48 bytes hold exactly those.
// Comparing the room with the whole map, or rejecting an equal size, would fail here.
TEST_F(RuntimeAssignment, ExactFitIsNoOverflow)
{
    test_map m({runtime(2 * GiB, 1), plain(3 * GiB, 1), runtime(2 * GiB + MiB, 1)});
    out_buffer out(2 * stride);
    INT32 count = 0;
    EXPECT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(opt_no_vamap, 0);
}

TEST_F(RuntimeAssignment, WindowPast2To64GivesUpTheVirtualMap)
{
    // Region sizes no firmware has, which would carry the window round past
    // 2^64 and hand the firmware overlapping addresses.
    struct {
        const char *name;
        // First case: 2^53 pages of 4 KiB are 2^65 bytes, which become 0 in 64 bits. Second: each
        // region is 2^63 - 4 KiB, so each fits alone, but the second one carries the window past
        // 2^64. Third: 0x20000000 is the 512 MiB base; the first region ends at 2^64 - 8 KiB, and
        // rounding that up to the next 64 KiB gives 0.
        UINT64 pages_first, pages_second;
    } cases[] = {
        {"span overflows", UINT64(1) << 53, 1},
        {"sum overflows", (UINT64(1) << 51) - 1, (UINT64(1) << 51) - 1},
        {"rounding wraps", ((~UINT64(0) - 0x20000000) >> 12) - 1, 1},
    };
    for (auto c : cases) {
        // Needed in each round: the previous case left opt_no_vamap at 1, and with it the call
        // would return true without assigning any window addresses.
        efi_reset_boot_options();
        test_map m({runtime(2 * GiB, c.pages_first), runtime(3 * GiB, c.pages_second)});
        out_buffer out(2 * stride);
        INT32 count = -1;
        EXPECT_FALSE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count))
            << c.name;
        EXPECT_EQ(count, 0) << c.name;
        EXPECT_EQ(opt_no_vamap, 1) << c.name;
        EXPECT_TRUE(out.untouched()) << c.name;
        EXPECT_EQ(m.at(0).VirtualStart, 2 * GiB) << c.name;
        EXPECT_EQ(m.at(1).VirtualStart, 3 * GiB) << c.name;
    }
}

// A null buffer is an error only while the virtual map is wanted; with opt_no_vamap set the same
// arguments succeed. The outcome matches a buffer that is too small.
TEST_F(RuntimeAssignment, NoBufferWhileTheMapIsWantedGivesUp)
{
    test_map m({runtime(2 * GiB, 1)});
    INT32 count = -1;
    EXPECT_FALSE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, nullptr, 0, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(m.at(0).VirtualStart, 2 * GiB);
}

// The map itself is built with the normal stride, and only the size passed to the function is bad.
TEST_F(RuntimeAssignment, UnwalkableDescriptorSizeTouchesNothing)
{
    // A zero stride would never advance; one below the structure would read
    // fields of the next descriptor.
    for (UINT64 step : {UINT64(0), UINT64(24)}) {
        SCOPED_TRACE(step);
        efi_reset_boot_options();
        test_map m({runtime(2 * GiB, 1), runtime(2 * GiB + MiB, 1)});
        out_buffer out(m.bytes);
        INT32 count = -1;
        EXPECT_FALSE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, step, out.get(), out.capacity, &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(opt_no_vamap, 1);
        EXPECT_TRUE(out.untouched());
        // Unlike the other ways of giving up, there is no identity fallback here: without a usable
        // stride the descriptors cannot be found, so they keep the marker.
        EXPECT_EQ(m.at(0).VirtualStart, untouched_va);
    }
}

// A step of 44 leaves 4 marker bytes after the 40-byte structure and puts every second descriptor
// at an offset that is not a multiple of 8. The stride must be followed exactly, without rounding,
// both when reading the map and when packing the copies.
TEST_F(RuntimeAssignment, StrideThatBreaksAlignmentIsWalkedAsIs)
{
    const UINT64 odd = 44;
    test_map m({runtime(2 * GiB, 1), plain(3 * GiB, 1), runtime(2 * GiB + 2 * MiB, 512)}, odd);
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, odd, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(m.at(0).VirtualStart, 512 * MiB);
    EXPECT_EQ(m.at(1).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(2).VirtualStart, 514 * MiB);
    EXPECT_EQ(out.at(1, odd).PhysicalStart, 2 * GiB + 2 * MiB);
    // The second copy starts at byte 44 of the buffer and comes from byte 88 of the map; all 44
    // bytes must match, markers included.
    EXPECT_EQ(std::memcmp(out.bytes() + odd, m.descriptors() + 2 * odd, odd), 0);
}

// 95 bytes at a stride of 48 hold one whole descriptor. The second is neither counted nor
// assigned, even though its structure lies wholly within those 95 bytes.
TEST_F(RuntimeAssignment, TrailingPartialDescriptorIsIgnored)
{
    test_map m({runtime(2 * GiB, 1), runtime(2 * GiB + MiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    // One byte short of the second descriptor.
    EXPECT_TRUE(efi_fill_runtime_buffer(m.descriptors(), 2 * stride - 1, stride, out.get(), out.capacity, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(m.at(1).VirtualStart, untouched_va);
}

// ---- with the fake firmware -------------------------------------------

struct RuntimeMapFirmware : FirmwareTest {
    // The firmware takes a virtual map only once boot services are gone.
    void exit_boot_services()
    {
        // Done before map_key() is read, so the key reflects any change this makes to the memory
        // map; ExitBootServices refuses a stale key.
        EFI_HANDLE image = fw.add_loaded_image(u"");
        // An ASSERT in a helper returns only from the helper, so the calling test runs on after a
        // failure here.
        ASSERT_EQ(fw.boot_services()->ExitBootServices(image, fw.map_key()), EFI_SUCCESS);
    }
};

TEST_F(RuntimeMapFirmware, BufferIsExactlyTheProbedSize)
{
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    UINT64 desc_size = 0, capacity = 0;
    UINT32 desc_version = 0;
    // Taken before the call, because the allocation itself may change the memory map and with it
    // the number of descriptors.
    UINTN expected = fw.memory_map().size() * fw.descriptor_size();

    ASSERT_EQ(efi_alloc_runtime_buffer(&buffer, &desc_size, &desc_version, &capacity), EFI_SUCCESS);

    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(desc_size, fw.descriptor_size());
    EXPECT_EQ(desc_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(capacity, expected);
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].address, buffer);
    EXPECT_EQ(pool[0].size, expected);
    EXPECT_EQ(pool[0].type, UINT32(EfiLoaderData));
    // The buffer belongs to the caller after success, so the test has to free it.
    fw.boot_services()->FreePool(buffer);
}

// A size probe is expected to be answered with EFI_BUFFER_TOO_SMALL. Any other answer leaves no
// size to rely on, EFI_SUCCESS included, so all three become EFI_LOAD_ERROR before any pool is
// requested.
TEST_F(RuntimeMapFirmware, ProbeThatDoesNotAskForRoomIsALoadError)
{
    for (EFI_STATUS answer : {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}) {
        SCOPED_TRACE(answer);
        // Drops the answer injected by the previous round before the next one is set.
        fw.clear_failures();
        fw.fail("GetMemoryMap", answer);
        EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
        UINT64 desc_size = 0, capacity = 0;
        UINT32 desc_version = 0;
        EXPECT_EQ(efi_alloc_runtime_buffer(&buffer, &desc_size, &desc_version, &capacity), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
    }
    EXPECT_TRUE(fw.no_leaks());
}

// The probe succeeds and the allocation fails, so its own status comes back and not
// EFI_LOAD_ERROR.
TEST_F(RuntimeMapFirmware, PoolFailureIsPassedOn)
{
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    UINT64 desc_size = 0, capacity = 1;
    UINT32 desc_version = 0;
    EXPECT_EQ(efi_alloc_runtime_buffer(&buffer, &desc_size, &desc_version, &capacity), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(buffer, nullptr);
    // Starts at 1 to show that it is cleared. A null buffer with capacity 0 is the pair that makes
    // efi_fill_runtime_buffer give up the virtual map.
    EXPECT_EQ(capacity, 0u);
    EXPECT_TRUE(fw.no_leaks());
}

// Two different inputs go in: the packed buffer with its count is what the firmware receives,
// while the full map is there so that its descriptors can be marked if the call is refused.
TEST_F(RuntimeMapFirmware, SetVirtualAddressMapGetsTheCountedDescriptors)
{
    test_map m({runtime(2 * GiB, 1), plain(3 * GiB, 1), runtime(2 * GiB + MiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    exit_boot_services();

    efi_set_runtime_virtual_map(out.get(), count, stride, EFI_MEMORY_DESCRIPTOR_VERSION, m.map());

    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    const auto &call = fw.virtual_map_calls()[0];
    // The size comes from the count, 2 * 48 = 96 bytes, and not from the buffer's capacity, which
    // has room for three descriptors.
    EXPECT_EQ(call.map_size, 2 * stride);
    EXPECT_EQ(call.descriptor_size, stride);
    EXPECT_EQ(call.descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    ASSERT_EQ(call.map.size(), 2 * stride);
    EXPECT_EQ(std::memcmp(call.map.data(), out.bytes(), 2 * stride), 0);
    // Success leaves the assigned addresses for the kernel.
    EXPECT_EQ(m.at(0).VirtualStart, 512 * MiB);
    EXPECT_EQ(m.at(2).VirtualStart, 512 * MiB + 64 * KiB);
}

// A count of 0 alone does not suppress the call. Skipping it is a separate decision, recorded in
// opt_no_vamap, which this function is not shown to take from the count.
TEST_F(RuntimeMapFirmware, NoRuntimeRegionsStillCallsWithSizeZero)
{
    test_map m({plain(3 * GiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    exit_boot_services();
    efi_set_runtime_virtual_map(out.get(), count, stride, EFI_MEMORY_DESCRIPTOR_VERSION, m.map());
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 0u);
}

// After a refusal the assigned addresses are not valid, so each runtime region in the full map is
// overwritten with all ones. This differs from the identity fallback of the fill step, and plain
// regions are left as they were.
TEST_F(RuntimeMapFirmware, RefusedMapMarksEveryRuntimeRegionUnmapped)
{
    test_map m({runtime(2 * GiB, 1), plain(3 * GiB, 1), runtime(2 * GiB + MiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    exit_boot_services();
    fw.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);

    efi_set_runtime_virtual_map(out.get(), count, stride, EFI_MEMORY_DESCRIPTOR_VERSION, m.map());

    EXPECT_EQ(m.at(0).VirtualStart, ~UINT64(0));
    EXPECT_EQ(m.at(1).VirtualStart, untouched_va);
    EXPECT_EQ(m.at(2).VirtualStart, ~UINT64(0));
    EXPECT_EQ(fw.output(), ""); // nothing is printed
}

// SetVirtualAddressMap can succeed only once per boot, so repeating the same arguments gives a
// genuine refusal. The address left by the first, successful call is then replaced with all ones.
TEST_F(RuntimeMapFirmware, RefusalOfAWellFormedMapIsHandledTheSameWay)
{
    // Without an injected failure: the firmware refuses a second map.
    test_map m({runtime(2 * GiB, 1)});
    out_buffer out(m.bytes);
    INT32 count = 0;
    ASSERT_TRUE(efi_fill_runtime_buffer(m.descriptors(), m.bytes, stride, out.get(), out.capacity, &count));
    exit_boot_services();
    efi_set_runtime_virtual_map(out.get(), count, stride, EFI_MEMORY_DESCRIPTOR_VERSION, m.map());
    ASSERT_EQ(m.at(0).VirtualStart, 512 * MiB);
    efi_set_runtime_virtual_map(out.get(), count, stride, EFI_MEMORY_DESCRIPTOR_VERSION, m.map());
    EXPECT_EQ(m.at(0).VirtualStart, ~UINT64(0));
}

} // namespace
