// Randomised placement: the slot arithmetic on its own, the two walks over
// hand-made snapshots, and the whole operation on the fake firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "entry/placement.h"
#include "firmware/memmap.h"
#include "map_maker.h"

namespace {

constexpr UINT64 KiB = 1024;
constexpr UINT64 MiB = 1024 * KiB;
constexpr UINT64 GiB = 1024 * MiB;
constexpr UINT64 top48 = (UINT64(1) << 48) - 1;
constexpr UINT64 all_ones = ~UINT64(0);
constexpr UINT64 pages_of(UINT64 bytes) { return bytes / 4096; }

placement_grid grid_for(UINT64 size, UINT64 align = 64 * KiB, UINT64 min = 0, UINT64 max = top48)
{
    placement_grid g{};
    EXPECT_EQ(efi_make_placement_grid(size, align, min, max, &g), EFI_SUCCESS);
    return g;
}

// ---- the request's grid ----------------------------------------------------

TEST(PlacementGrid, SizeIsTakenUpToWholeGranules)
{
    struct {
        UINT64 size, padded;
    } cases[] = {
        {1, 64 * KiB}, {64 * KiB, 64 * KiB}, {64 * KiB + 1, 128 * KiB}, {95960, 128 * KiB}, {2 * MiB, 2 * MiB},
        {all_ones - 0xFFFF, all_ones - 0xFFFF}, // the largest size that still rounds
    };
    for (auto c : cases) {
        placement_grid g = grid_for(c.size, 64 * KiB, 0, all_ones);
        EXPECT_EQ(g.padded, c.padded) << c.size;
        EXPECT_EQ(g.size_mask, c.padded - 1) << c.size;
    }
}

TEST(PlacementGrid, AlignmentFloorAndShift)
{
    placement_grid g = grid_for(1, 4 * KiB);
    EXPECT_EQ(g.align, 64 * KiB);
    EXPECT_EQ(g.shift, 16u);
    EXPECT_EQ(g.floor, 64 * KiB) << "min 0 means the alignment";

    g = grid_for(1, 2 * MiB);
    EXPECT_EQ(g.align, 2 * MiB);
    EXPECT_EQ(g.shift, 21u);
    EXPECT_EQ(g.floor, 2 * MiB);

    g = grid_for(1, 64 * KiB, 3 * GiB);
    EXPECT_EQ(g.floor, 3 * GiB);
}

TEST(PlacementGrid, RequestsWithoutAGridAreRefused)
{
    placement_grid g{};
    EXPECT_EQ(efi_make_placement_grid(0, 64 * KiB, 0, top48, &g), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_make_placement_grid(all_ones - 0xFFFF + 1, 64 * KiB, 0, all_ones, &g), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_make_placement_grid(all_ones, 64 * KiB, 0, all_ones, &g), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_make_placement_grid(1, 3 * 64 * KiB, 0, top48, &g), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_make_placement_grid(1, 64 * KiB, 0, 64 * KiB - 1, &g), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_make_placement_grid(1, 2 * MiB, 0, 2 * MiB - 1, &g), EFI_INVALID_PARAMETER);
}

// ---- slots in one range ----------------------------------------------------

TEST(PlacementSlots, RangeCounts)
{
    struct {
        const char *what;
        UINT64 size, align, min, max, start, last;
        UINT64 slots, first;
    } cases[] = {
        {"first 64 KiB is below the floor", 64 * KiB, 64 * KiB, 0, top48, 0, MiB - 1, 15, 64 * KiB},
        {"first 2 MiB under nokaslr", 64 * KiB, 2 * MiB, 0, top48, 0, 8 * MiB - 1, 3, 2 * MiB},
        {"exactly one slot", 5 * 64 * KiB, 64 * KiB, 0, top48, 2 * MiB, 2 * MiB + 5 * 64 * KiB - 1, 1, 2 * MiB},
        {"one byte short", 5 * 64 * KiB, 64 * KiB, 0, top48, 2 * MiB, 2 * MiB + 5 * 64 * KiB - 2, 0, 0},
        {"unaligned start goes up", 64 * KiB, 64 * KiB, 0, top48, 0x10001000, 0x10001000 + MiB - 1, 15,
         0x10010000},
        {"start above max", 64 * KiB, 64 * KiB, 0, 4 * GiB - 1, 4 * GiB, 8 * GiB - 1, 0, 0},
        {"crosses max: counted up to max", 64 * KiB, 64 * KiB, 0, GiB + MiB - 1, GiB, 2 * GiB - 1, 16, GiB},
        {"ends one slot above max", 128 * KiB, 64 * KiB, 0, GiB + 128 * KiB - 1, GiB, GiB + 192 * KiB - 1, 1, GiB},
        {"min inside the range", 64 * KiB, 64 * KiB, GiB + 1, top48, GiB, GiB + MiB - 1, 15, GiB + 64 * KiB},
        {"min above the range", 64 * KiB, 64 * KiB, 2 * GiB, top48, GiB, GiB + MiB - 1, 0, 0},
        {"the top of 2^64, max all ones", 64 * KiB, 64 * KiB, 0, all_ones, all_ones - 128 * KiB + 1, all_ones, 2,
         all_ones - 128 * KiB + 1},
        {"rounding up would wrap", 64 * KiB, 2 * MiB, 0, all_ones, all_ones - MiB + 1, all_ones, 0, 0},
        {"whole 48-bit space", 64 * KiB, 64 * KiB, 0, top48, 0, top48, (UINT64(1) << 32) - 1, 64 * KiB},
    };
    for (auto c : cases) {
        placement_grid g = grid_for(c.size, c.align, c.min, c.max);
        UINT64 first = 0xdead;
        UINT64 slots = efi_count_range_slots(g, c.start, c.last, &first);
        EXPECT_EQ(slots, c.slots) << c.what;
        if (c.slots) {
            EXPECT_EQ(first, c.first) << c.what;
            // The last slot's image ends inside the range and below max.
            UINT64 last_start = first + (slots - 1) * g.align;
            EXPECT_LE(last_start + g.size_mask, c.last < c.max ? c.last : c.max) << c.what;
        }
    }
}

TEST(PlacementSlots, DescriptorKindsThatNeverCount)
{
    placement_grid g = grid_for(64 * KiB);
    UINT64 first;
    const UINT64 start = GiB, pages = pages_of(MiB);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, pages), 1, &first), 16u);
    EXPECT_EQ(efi_count_descriptor_slots(g, region(EfiLoaderData, start, pages), 1, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, region(EfiBootServicesData, start, pages), 0, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, pages, EFI_MEMORY_HOT_PLUGGABLE), 0, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, 0), 0, &first), 0u);
}

TEST(PlacementSlots, SoftReservedOnlyWhenAllowed)
{
    placement_grid g = grid_for(64 * KiB);
    UINT64 first;
    EFI_MEMORY_DESCRIPTOR sp = free_ram(GiB, pages_of(MiB), EFI_MEMORY_SP | EFI_MEMORY_WB);
    EXPECT_EQ(efi_count_descriptor_slots(g, sp, 1, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, sp, 0, &first), 16u);
}

TEST(PlacementSlots, RegionsThatWrapPast2To64CountNothing)
{
    placement_grid g = grid_for(64 * KiB, 64 * KiB, 0, all_ones);
    UINT64 first;
    // Ends exactly at 2^64 - 1: fine.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(UINT64(1) << 63, UINT64(1) << 51), 1, &first),
              UINT64(1) << 47);
    // One page more wraps.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(UINT64(1) << 63, (UINT64(1) << 51) + 1), 1, &first), 0u);
    // A page count whose byte size alone passes 2^64.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(0, (UINT64(1) << 52) + 1), 1, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(0, all_ones), 1, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(all_ones & ~0xFFFull, 1), 1, &first), 0u);
}

// ---- the random value's choice ---------------------------------------------

TEST(PlacementPick, EndsOfTheRandomRange)
{
    for (UINT64 n : {UINT64(1), UINT64(2), UINT64(7), UINT64(1000), UINT64(1) << 32}) {
        EXPECT_EQ(efi_pick_slot_index(n, 0), 0u) << n;
        EXPECT_EQ(efi_pick_slot_index(n, 0xFFFFFFFF), n - 1) << n;
    }
}

TEST(PlacementPick, EachSlotTakesAnEqualShare)
{
    // Slot k starts at the random value ceil(k * 2^32 / n).
    for (UINT64 n : {UINT64(3), UINT64(10), UINT64(65537), UINT64(4000000000)}) {
        for (UINT64 k : {UINT64(1), n / 2, n - 1}) {
            const UINT64 boundary = ((k << 32) + n - 1) / n;
            EXPECT_EQ(efi_pick_slot_index(n, static_cast<UINT32>(boundary)), k) << n << " " << k;
            EXPECT_EQ(efi_pick_slot_index(n, static_cast<UINT32>(boundary - 1)), k - 1) << n << " " << k;
        }
    }
}

TEST(PlacementPick, LargeCountsDoNotOverflow)
{
    for (UINT64 n : {(UINT64(1) << 32) + 1, (UINT64(1) << 48) + 12345, all_ones}) {
        for (UINT32 r : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
            const unsigned __int128 exact = (static_cast<unsigned __int128>(n) * r) >> 32;
            EXPECT_EQ(efi_pick_slot_index(n, r), static_cast<UINT64>(exact)) << n << " " << r;
            EXPECT_LT(efi_pick_slot_index(n, r), n);
        }
    }
}

// ---- the two walks over a snapshot -----------------------------------------

struct walk_result {
    EFI_STATUS status;
    UINT64 address;
};

walk_result choose(hand_map &m, const placement_grid &g, UINT32 random, int avoid_sp = 1)
{
    walk_result r{EFI_SUCCESS, 0x1234};
    r.status = efi_choose_slot(m.map(), g, random, avoid_sp, &r.address);
    return r;
}

TEST(PlacementWalk, RandomEndsPickFirstAndLastSlotInMapOrder)
{
    // Two usable regions with a reserved one between; map order, not
    // address order, decides.
    hand_map m({
        free_ram(4 * GiB, pages_of(MiB)),              // 16 slots
        region(EfiReservedMemoryType, 0, pages_of(GiB)), // none
        free_ram(GiB, pages_of(512 * KiB)),            // 8 slots
    });
    placement_grid g = grid_for(64 * KiB);

    walk_result r = choose(m, g, 0);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 4 * GiB);
    EXPECT_EQ(m.entry(0).VirtualStart, 16u);
    EXPECT_EQ(m.entry(1).VirtualStart, 0u);
    EXPECT_EQ(m.entry(2).VirtualStart, 8u);

    r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, GiB + 7 * 64 * KiB);

    // 24 slots: slot 16, the first of the second region, begins at
    // ceil(16 * 2^32 / 24).
    r = choose(m, g, static_cast<UINT32>(((UINT64(16) << 32) + 23) / 24));
    EXPECT_EQ(r.address, GiB);
    r = choose(m, g, static_cast<UINT32>(((UINT64(16) << 32) + 23) / 24 - 1));
    EXPECT_EQ(r.address, 4 * GiB + 15 * 64 * KiB);
}

TEST(PlacementWalk, OneSlotRegionTakesTheOnlySlot)
{
    const UINT64 size = 3 * MiB + 1; // padded to 3 MiB + 64 KiB
    hand_map m({free_ram(2 * MiB, pages_of(3 * MiB + 64 * KiB))});
    placement_grid g = grid_for(size);
    for (UINT32 random : {0u, 0x12345678u, 0xFFFFFFFFu}) {
        walk_result r = choose(m, g, random);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.address, 2 * MiB);
    }
}

TEST(PlacementWalk, MirroredMemoryWinsForEveryRandomValue)
{
    hand_map m({
        free_ram(GiB, pages_of(GiB)),                                           // 16384 ordinary slots
        free_ram(3 * GiB, pages_of(64 * KiB), EFI_MEMORY_MORE_RELIABLE),        // one mirrored slot
        free_ram(8 * GiB, pages_of(GiB)),                                       // more ordinary slots
        free_ram(12 * GiB, pages_of(32 * KiB), EFI_MEMORY_MORE_RELIABLE),       // mirrored but too small
    });
    placement_grid g = grid_for(64 * KiB);
    for (UINT32 random : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        walk_result r = choose(m, g, random);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.address, 3 * GiB) << random;
    }
}

TEST(PlacementWalk, MirroredMemoryWithoutRoomLeavesOrdinaryMemory)
{
    hand_map m({
        free_ram(GiB, pages_of(MiB)),
        free_ram(3 * GiB, pages_of(32 * KiB), EFI_MEMORY_MORE_RELIABLE),
    });
    walk_result r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, GiB + 15 * 64 * KiB);
}

TEST(PlacementWalk, SoftReservedMemory)
{
    hand_map m({
        free_ram(GiB, pages_of(MiB)),
        free_ram(8 * GiB, pages_of(MiB), EFI_MEMORY_SP),
    });
    placement_grid g = grid_for(64 * KiB);
    walk_result r = choose(m, g, 0xFFFFFFFF, 1);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, GiB + 15 * 64 * KiB) << "soft-reserved avoided";
    EXPECT_EQ(m.entry(1).VirtualStart, 0u);

    r = choose(m, g, 0xFFFFFFFF, 0);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 8 * GiB + 15 * 64 * KiB) << "soft-reserved allowed";
}

TEST(PlacementWalk, NokaslrLandsOnTheHighest2MiBStartBelowMax)
{
    const UINT64 size = 20 * MiB + 12345;
    const UINT64 max = 6 * GiB + 7 * MiB - 1;
    hand_map m({
        free_ram(GiB, pages_of(GiB)),
        free_ram(5 * GiB, pages_of(4 * GiB)), // crosses max
    });
    placement_grid g = grid_for(size, 2 * MiB, 0, max);
    walk_result r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    const UINT64 padded = 20 * MiB + 64 * KiB;
    EXPECT_EQ(r.address, (max + 1 - padded) & ~(2 * MiB - 1));
    EXPECT_LE(r.address + padded - 1, max);
    EXPECT_EQ(r.address % (2 * MiB), 0u);
}

TEST(PlacementWalk, NoSlotAnywhereIsOutOfResources)
{
    hand_map empty({});
    EXPECT_EQ(choose(empty, grid_for(64 * KiB), 0).status, EFI_OUT_OF_RESOURCES);

    hand_map useless({
        region(EfiLoaderCode, GiB, pages_of(GiB)),
        free_ram(0, pages_of(64 * KiB)), // only the page-0 granule, below the floor
        free_ram(2 * GiB, pages_of(MiB), EFI_MEMORY_HOT_PLUGGABLE),
        free_ram(top48 + 1, pages_of(GiB)), // above max
        free_ram(3 * GiB, 0),
    });
    walk_result r = choose(useless, grid_for(64 * KiB), 0x80000000);
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.address, 0x1234u) << "address untouched";
}

// ---- snapshots the firmware got wrong ---------------------------------------

TEST(PlacementWalk, LongerDescriptorsAreWalkedAtTheirStride)
{
    const std::vector<EFI_MEMORY_DESCRIPTOR> entries = {
        region(EfiBootServicesCode, 0, pages_of(GiB)),
        free_ram(GiB, pages_of(MiB)),
        free_ram(2 * GiB, pages_of(MiB)),
    };
    for (UINT64 stride : {UINT64(40), UINT64(48), UINT64(56), UINT64(4096)}) {
        hand_map m(entries, stride);
        walk_result r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
        ASSERT_EQ(r.status, EFI_SUCCESS) << stride;
        EXPECT_EQ(r.address, 2 * GiB + 15 * 64 * KiB) << stride;
        EXPECT_EQ(m.entry(1).VirtualStart, 16u) << stride;
    }
}

TEST(PlacementWalk, DescriptorsShorterThanTheStructureAreRefused)
{
    for (UINT64 stride : {UINT64(0), UINT64(8), UINT64(32), UINT64(39)}) {
        hand_map m({free_ram(GiB, pages_of(MiB)), free_ram(2 * GiB, pages_of(MiB))}, stride);
        if (stride == 0)
            m.map()->MemoryMapSize = 80; // claims bytes it cannot divide
        walk_result r = choose(m, grid_for(64 * KiB), 0);
        EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES) << stride;
    }
}

TEST(PlacementWalk, ClaimedSizeBeyondTheBlockIsNotRead)
{
    // The block holds exactly two descriptors; the firmware claims ten.
    hand_map m({free_ram(GiB, pages_of(MiB)), free_ram(2 * GiB, pages_of(MiB))});
    m.map()->MemoryMapSize = 10 * sizeof(EFI_MEMORY_DESCRIPTOR);
    walk_result r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 2 * GiB + 15 * 64 * KiB);

    // A trailing partial descriptor is not one.
    m.map()->MemoryMapSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 39;
    r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, GiB + 15 * 64 * KiB);
}

TEST(PlacementWalk, RepeatedHugeRegionsSaturateInsteadOfWrapping)
{
    // 2^16 copies of a region of 2^48 - 1 slots, then one of 2^16 + 5: the
    // true sum is 2^64 + 5, which a wrapping counter would take for 5.
    const UINT64 start = UINT64(1) << 16;
    const UINT64 pages = ((all_ones - start) >> 12) + 1; // up to 2^64 - 1
    std::vector<EFI_MEMORY_DESCRIPTOR> entries(UINT64(1) << 16, free_ram(start, pages));
    entries.push_back(free_ram(GiB, 16 * ((UINT64(1) << 16) + 5)));
    hand_map m(entries);
    placement_grid g = grid_for(64 * KiB, 64 * KiB, 0, all_ones);
    UINT64 first;
    ASSERT_EQ(efi_count_descriptor_slots(g, entries[0], 1, &first), (UINT64(1) << 48) - 1);
    ASSERT_EQ(efi_count_descriptor_slots(g, entries.back(), 1, &first), (UINT64(1) << 16) + 5);

    walk_result r = choose(m, g, 0);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, start);
    // The last value goes near the end of the walk: the last copy's high
    // slots, not the fifth slot of the first.
    r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, all_ones - (UINT64(1) << 48) + (UINT64(1) << 32) - (UINT64(1) << 16) + 1);
}

// Whatever the map holds, a chosen address is aligned, inside [floor, max]
// and inside one usable conventional region.
TEST(PlacementWalk, ChoiceAlwaysLiesInsideAUsableRegion)
{
    const std::vector<EFI_MEMORY_DESCRIPTOR> entries = {
        free_ram(0, pages_of(3 * MiB)),
        free_ram(all_ones - 0x7FFF, 8),
        free_ram(UINT64(1) << 63, all_ones),
        region(EfiRuntimeServicesData, 5 * GiB, pages_of(GiB)),
        free_ram(6 * GiB + 4096, pages_of(5 * MiB) - 1),
        free_ram(7 * GiB, pages_of(2 * MiB), EFI_MEMORY_SP),
        free_ram(top48 - MiB + 1, pages_of(4 * MiB)),
        free_ram(9 * GiB, pages_of(2 * MiB), EFI_MEMORY_HOT_PLUGGABLE),
        free_ram(10 * GiB, 0),
    };
    for (UINT64 align : {64 * KiB, 2 * MiB}) {
        placement_grid g = grid_for(MiB + 1, align);
        for (UINT64 step = 0; step < 64; step++) {
            const UINT32 random = static_cast<UINT32>(step * 0x04000000u + step);
            hand_map m(entries);
            walk_result r = choose(m, g, random);
            ASSERT_EQ(r.status, EFI_SUCCESS);
            EXPECT_EQ(r.address % align, 0u);
            EXPECT_GE(r.address, g.floor);
            EXPECT_LE(r.address + g.size_mask, g.max);
            bool inside = false;
            for (const EFI_MEMORY_DESCRIPTOR &d : entries) {
                UINT64 last;
                if (d.Type != EfiConventionalMemory || (d.Attribute & (EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE)) ||
                    !efi_memmap_region_end(&d, &last))
                    continue;
                if (r.address >= d.PhysicalStart && r.address + g.size_mask <= last)
                    inside = true;
            }
            EXPECT_TRUE(inside) << std::hex << r.address;
        }
    }
}

} // namespace
