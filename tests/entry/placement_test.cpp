// Randomised placement: the slot arithmetic on its own, the two walks over
// hand-made snapshots, and the whole operation on the fake firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "entry/options.h"
#include "entry/placement.h"
#include "firmware/memmap.h"
#include "firmware/pages.h"
#include "map_maker.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

constexpr UINT64 KiB = 1024;
constexpr UINT64 MiB = 1024 * KiB;
constexpr UINT64 GiB = 1024 * MiB;
// Bounds here are inclusive, so the highest 48-bit address is 2^48 - 1 and not 2^48. The same
// convention explains values such as 4 * GiB - 1 passed as max further down.
constexpr UINT64 top48 = (UINT64(1) << 48) - 1;
constexpr UINT64 all_ones = ~UINT64(0);
// Divides without rounding up, so a byte count that isn't a multiple of 4096 loses its tail.
// pages_of(32 * KiB) is 8.
constexpr UINT64 pages_of(UINT64 bytes) { return bytes / 4096; }

// Builds a grid for tests that need a valid one. The check is an EXPECT, so a refused request is
// reported but the test goes on with whatever is in g, which starts out zeroed. Tests of refused
// requests therefore call efi_make_placement_grid directly.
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
        // The granule is 64 KiB: 95960 bytes need two of them, 131072 bytes, while a size that is
        // already a multiple stays as it is.
        UINT64 size, padded;
    } cases[] = {
        {1, 64 * KiB}, {64 * KiB, 64 * KiB}, {64 * KiB + 1, 128 * KiB}, {95960, 128 * KiB}, {2 * MiB, 2 * MiB},
        {all_ones - 0xFFFF, all_ones - 0xFFFF}, // the largest size that still rounds
    };
    for (auto c : cases) {
        placement_grid g = grid_for(c.size, 64 * KiB, 0, all_ones);
        EXPECT_EQ(g.padded, c.padded) << c.size;
        // size_mask is the distance from the image's first byte to its last, so start + size_mask
        // can be compared with an inclusive end without overflowing at the top of the address
        // space. It isn't always a run of one bits: five granules give 0x4FFFF.
        EXPECT_EQ(g.size_mask, c.padded - 1) << c.size;
    }
}

TEST(PlacementGrid, AlignmentFloorAndShift)
{
    // A 4 KiB alignment is raised to 64 KiB, so the shift is 16, because 2^16 is 64 KiB.
    // Alignments above that are kept, as the 2 MiB case shows with 2^21.
    placement_grid g = grid_for(1, 4 * KiB);
    EXPECT_EQ(g.align, 64 * KiB);
    EXPECT_EQ(g.shift, 16u);
    EXPECT_EQ(g.floor, 64 * KiB) << "min 0 means the alignment";

    g = grid_for(1, 2 * MiB);
    EXPECT_EQ(g.align, 2 * MiB);
    EXPECT_EQ(g.shift, 21u);
    EXPECT_EQ(g.floor, 2 * MiB);

    // A minimum above the alignment is kept as the floor. The alignment only takes over when the
    // minimum is lower, which keeps address 0 from being a slot.
    g = grid_for(1, 64 * KiB, 3 * GiB);
    EXPECT_EQ(g.floor, 3 * GiB);
}

// Two kinds of refusal are told apart. A zero size or an alignment that isn't a power of two (3 *
// 64 KiB has two bits set) is a bad request. A size that can't be rounded up within 64 bits is
// lack of room: 2^64 - 65535 would round to 2^64, which wraps to 0.
TEST(PlacementGrid, RequestsWithoutAGridAreRefused)
{
    placement_grid g{};
    EXPECT_EQ(efi_make_placement_grid(0, 64 * KiB, 0, top48, &g), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_make_placement_grid(all_ones - 0xFFFF + 1, 64 * KiB, 0, all_ones, &g), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_make_placement_grid(all_ones, 64 * KiB, 0, all_ones, &g), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_make_placement_grid(1, 3 * 64 * KiB, 0, top48, &g), EFI_INVALID_PARAMETER);
}

TEST(PlacementGrid, MaxBelowTheAlignmentHasNoSlots)
{
    // A grid all the same: the walk finds nothing, which is no room rather
    // than a bad request.
    struct {
        UINT64 align, min, max;
    } cases[] = {{64 * KiB, 0, 64 * KiB - 1}, {2 * MiB, 0, 2 * MiB - 1}, {2 * MiB, 1, 2 * MiB - 1}, {64 * KiB, 0, 0}};
    for (auto c : cases) {
        placement_grid g = grid_for(64 * KiB, c.align, c.min, c.max);
        // The marker shows that a count of zero leaves the output argument unwritten, so a caller
        // can't rely on first unless the count is positive.
        UINT64 first = 0xdead;
        EXPECT_EQ(efi_count_range_slots(g, 0, all_ones, &first), 0u) << c.max;
        EXPECT_EQ(first, 0xdeadu) << c.max;
    }
}

// ---- slots in one range ----------------------------------------------------

TEST(PlacementSlots, RangeCounts)
{
    // A range of 1 MiB from address 0 has 16 granules, and the floor removes the one at 0, leaving
    // 15. For the unaligned start, 0x10001000 goes up to 0x10010000 and the last fitting start is
    // 0x100F0000, again 15. For the wrapping case, the start 2^64 - 1 MiB rounded up to 2 MiB
    // would be 2^64, which is 0 in 64 bits and must not count as a low address. The whole 48-bit
    // space has 2^32 granules less the one below the floor.
    struct {
        const char *what;
        // start and last are both inclusive, so a range of 1 MiB ends at start + MiB - 1. One byte
        // less than the padded image already gives no slot.
        UINT64 size, align, min, max, start, last;
        // first is compared only when slots is nonzero; the zeros in the other rows are fillers.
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
            // The tighter of the two limits applies, whichever of the range's end and max comes
            // first. Both are inclusive, so equality is allowed.
            EXPECT_LE(last_start + g.size_mask, c.last < c.max ? c.last : c.max) << c.what;
        }
    }
}

TEST(PlacementSlots, DescriptorKindsThatNeverCount)
{
    placement_grid g = grid_for(64 * KiB);
    UINT64 first;
    const UINT64 start = GiB, pages = pages_of(MiB);
    // The control case: 1 MiB of plain free memory holds 16 slots of 64 KiB. The zeros below use
    // the same start, so they come from the type, the attribute or the page count and not from the
    // position.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, pages), 1, &first), 16u);
    EXPECT_EQ(efi_count_descriptor_slots(g, region(EfiLoaderData, start, pages), 1, &first), 0u);
    // The third argument is 0 from here on, which lets soft-reserved memory in. It must not let in
    // other types, hot-pluggable memory or an empty region.
    EXPECT_EQ(efi_count_descriptor_slots(g, region(EfiBootServicesData, start, pages), 0, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, pages, EFI_MEMORY_HOT_PLUGGABLE), 0, &first), 0u);
    // With zero pages, the inclusive end start + bytes - 1 would lie before the start, so an empty
    // region has to be caught before any slot arithmetic.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(start, 0), 0, &first), 0u);
}

TEST(PlacementSlots, SoftReservedOnlyWhenAllowed)
{
    placement_grid g = grid_for(64 * KiB);
    UINT64 first;
    // The write-back bit is set as well, so the soft-reserved bit has to be tested on its own and
    // not by comparing the whole attribute word.
    EFI_MEMORY_DESCRIPTOR sp = free_ram(GiB, pages_of(MiB), EFI_MEMORY_SP | EFI_MEMORY_WB);
    EXPECT_EQ(efi_count_descriptor_slots(g, sp, 1, &first), 0u);
    EXPECT_EQ(efi_count_descriptor_slots(g, sp, 0, &first), 16u);
}

TEST(PlacementSlots, RegionsThatWrapPast2To64CountNothing)
{
    // max has to be all ones here. With the 48-bit default, the regions at 2^63 would count
    // nothing because of max, and the wrap checks would not be exercised.
    placement_grid g = grid_for(64 * KiB, 64 * KiB, 0, all_ones);
    UINT64 first;
    // Ends exactly at 2^64 - 1: fine.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(UINT64(1) << 63, UINT64(1) << 51), 1, &first),
              UINT64(1) << 47);
    // One page more wraps.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(UINT64(1) << 63, (UINT64(1) << 51) + 1), 1, &first), 0u);
    // A page count whose byte size alone passes 2^64.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(0, (UINT64(1) << 52) + 1), 1, &first), 0u);
    // Its byte size taken modulo 2^64 would look like a 1 MiB region.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(GiB, (UINT64(1) << 52) + 256), 1, &first), 0u);
    // The largest page count there is; multiplied by 4096 it no longer fits in 64 bits.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(0, all_ones), 1, &first), 0u);
    // This last page of the address space doesn't wrap, since it ends at 2^64 - 1. It counts
    // nothing because 4 KiB can't hold a 64 KiB image, and rounding its start up to the alignment
    // would pass 2^64.
    EXPECT_EQ(efi_count_descriptor_slots(g, free_ram(all_ones & ~0xFFFull, 1), 1, &first), 0u);
}

// ---- the random value's choice ---------------------------------------------

TEST(PlacementPick, EndsOfTheRandomRange)
{
    // The index is n * random / 2^32 rounded down. For 7 slots and 0xFFFFFFFF, that is just under
    // 7, so 6. The last index is reached for counts up to 2^32, which is why the list stops there.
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
            // The division is rounded up by adding n - 1. For n = 3 and k = 1 the boundary is
            // 1431655766: times 3 it is 4294967298, just past 2^32, so index 1. One value lower
            // gives 4294967295 and index 0. Since k stays below 2^32, k << 32 fits in 64 bits, and
            // the boundary fits in 32.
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
            // The reference product is taken in 128 bits, because all_ones * 0x80000000 is far
            // beyond 64 bits and a plain multiplication would drop its high part before the shift.
            const unsigned __int128 exact = (static_cast<unsigned __int128>(n) * r) >> 32;
            EXPECT_EQ(efi_pick_slot_index(n, r), static_cast<UINT64>(exact)) << n << " " << r;
            // Above 2^32 slots, the highest random value need not reach the last slot: for 2^32 +
            // 1 slots it gives 2^32 - 1, which is n - 2. What must hold is that the index stays
            // below the count.
            EXPECT_LT(efi_pick_slot_index(n, r), n);
        }
    }
}

// ---- the two walks over a snapshot -----------------------------------------

struct walk_result {
    EFI_STATUS status;
    UINT64 address;
};

// Runs one choice on a hand-made map. The address starts as 0x1234, which isn't a multiple of 64
// KiB and so can't be a chosen slot; a test can tell from it whether the output was written. The
// map is not const because the choice stores slot counts in its descriptors.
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
    // The slot count of each descriptor is left in its VirtualStart field, so no separate array is
    // needed and the map is altered by the call. An unusable region gets 0.
    EXPECT_EQ(m.entry(0).VirtualStart, 16u);
    EXPECT_EQ(m.entry(1).VirtualStart, 0u);
    EXPECT_EQ(m.entry(2).VirtualStart, 8u);

    r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The last of 24 slots is index 23. Taking off the 16 slots of the first map entry leaves 7,
    // counted from the start of the region at 1 GiB even though that region lies lower in memory.
    EXPECT_EQ(r.address, GiB + 7 * 64 * KiB);

    // 24 slots: slot 16, the first of the second region, begins at
    // ceil(16 * 2^32 / 24).
    r = choose(m, g, static_cast<UINT32>(((UINT64(16) << 32) + 23) / 24));
    EXPECT_EQ(r.address, GiB);
    // The boundary is 2863311531. One lower, 24 * 2863311530 / 2^32 rounds down to 15, the last
    // slot of the first region. The map is reused, so counts from the earlier calls must not
    // disturb the new ones.
    r = choose(m, g, static_cast<UINT32>(((UINT64(16) << 32) + 23) / 24 - 1));
    EXPECT_EQ(r.address, 4 * GiB + 15 * 64 * KiB);
}

TEST(PlacementWalk, OneSlotRegionTakesTheOnlySlot)
{
    const UINT64 size = 3 * MiB + 1; // padded to 3 MiB + 64 KiB
    // The region is exactly as long as the padded image, so its start is the one place that fits.
    // With one slot, the index is 0 for each random value.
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
    // Once mirrored memory has a slot, ordinary slots must be left out of the total altogether. If
    // they were still counted, one mirrored slot among tens of thousands would be hit only by a
    // narrow band of random values.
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
    // The mirrored region is half the image's size and has no slot, so its attribute alone must
    // not shut out ordinary memory. The 16 ordinary slots then form the total, and the top random
    // value takes index 15.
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
    // Avoiding soft-reserved memory leaves a total of 16 and index 15 in the first region.
    // Allowing it makes the total 32, and index 31 less the first region's 16 is slot 15 of the
    // second.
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
    // max falls inside the second region and off the 2 MiB grid, so the limit and the alignment
    // both shape the result.
    const UINT64 max = 6 * GiB + 7 * MiB - 1;
    hand_map m({
        free_ram(GiB, pages_of(GiB)),
        free_ram(5 * GiB, pages_of(4 * GiB)), // crosses max
    });
    placement_grid g = grid_for(size, 2 * MiB, 0, max);
    // The highest random value takes the last slot in map order. That is also the highest address
    // here only because the map lists its regions in ascending order.
    walk_result r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    const UINT64 padded = 20 * MiB + 64 * KiB;
    // With the numbers filled in, max + 1 - padded is 6 GiB - 13 MiB - 64 KiB, which rounds down
    // to 6 GiB - 14 MiB. The image then ends 960 KiB short of the limit; a start 2 MiB higher
    // would pass it.
    EXPECT_EQ(r.address, (max + 1 - padded) & ~(2 * MiB - 1));
    EXPECT_LE(r.address + padded - 1, max);
    EXPECT_EQ(r.address % (2 * MiB), 0u);
}

TEST(PlacementWalk, NoSlotAnywhereIsOutOfResources)
{
    // With no descriptors the total is zero, and there is no index to pick.
    hand_map empty({});
    EXPECT_EQ(choose(empty, grid_for(64 * KiB), 0).status, EFI_OUT_OF_RESOURCES);

    // Each entry fails for a reason of its own: type, floor, attribute, max and length. A slot
    // counted by mistake in one of them would turn the result into a success.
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
    // A stride of 40 equals the descriptor's own size; the larger ones put padding between
    // entries. Stepping by the structure size would read the second entry out of that padding.
    for (UINT64 stride : {UINT64(40), UINT64(48), UINT64(56), UINT64(4096)}) {
        hand_map m(entries, stride);
        walk_result r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
        ASSERT_EQ(r.status, EFI_SUCCESS) << stride;
        EXPECT_EQ(r.address, 2 * GiB + 15 * 64 * KiB) << stride;
        EXPECT_EQ(m.entry(1).VirtualStart, 16u) << stride;
    }
}

TEST(PlacementWalk, StridesThatCannotHoldDescriptorsAreRefused)
{
    // Too short, or long enough but leaving descriptors misaligned.
    for (UINT64 stride : {UINT64(0), UINT64(8), UINT64(32), UINT64(39), UINT64(41), UINT64(44), UINT64(60)}) {
        hand_map m({free_ram(GiB, pages_of(MiB)), free_ram(2 * GiB, pages_of(MiB))}, stride);
        // The nonzero size keeps this case apart from a plain empty map, which would give the same
        // status.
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
    // The count has to be limited by the block's real size as well as by the claimed 400 bytes.
    // With two descriptors there are 32 slots, and index 31 is the last slot of the second region;
    // reading further would go past the block.
    m.map()->MemoryMapSize = 10 * sizeof(EFI_MEMORY_DESCRIPTOR);
    walk_result r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 2 * GiB + 15 * 64 * KiB);

    // A trailing partial descriptor is not one.
    m.map()->MemoryMapSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 39;
    // The claimed 79 bytes hold one whole descriptor of 40. Only the first region's 16 slots
    // remain, so the top value lands on its slot 15.
    r = choose(m, grid_for(64 * KiB), 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, GiB + 15 * 64 * KiB);
}

TEST(PlacementWalk, RepeatedHugeRegionsSaturateInsteadOfWrapping)
{
    // 2^16 copies of a region of 2^48 - 1 slots, then one of 2^16 + 5: the
    // true sum is 2^64 + 5, which a wrapping counter would take for 5.
    const UINT64 start = UINT64(1) << 16;
    // This comes to 2^52 - 16 pages, or 2^64 - 2^16 bytes, which is 2^48 - 1 granules of 64 KiB.
    // Starting at 2^16 keeps the whole region above the floor.
    const UINT64 pages = ((all_ones - start) >> 12) + 1; // up to 2^64 - 1
    std::vector<EFI_MEMORY_DESCRIPTOR> entries(UINT64(1) << 16, free_ram(start, pages));
    // Sixteen 4 KiB pages make one 64 KiB slot, so this entry adds exactly 2^16 + 5 slots.
    entries.push_back(free_ram(GiB, 16 * ((UINT64(1) << 16) + 5)));
    hand_map m(entries);
    placement_grid g = grid_for(64 * KiB, 64 * KiB, 0, all_ones);
    UINT64 first;
    // The two counts are checked on their own first, since the total of 2^64 + 5 rests on them.
    ASSERT_EQ(efi_count_descriptor_slots(g, entries[0], 1, &first), (UINT64(1) << 48) - 1);
    ASSERT_EQ(efi_count_descriptor_slots(g, entries.back(), 1, &first), (UINT64(1) << 16) + 5);

    walk_result r = choose(m, g, 0);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, start);
    // The last value goes near the end of the walk: the last copy's high
    // slots, not the fifth slot of the first.
    r = choose(m, g, 0xFFFFFFFF);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // With the total held at 2^64 - 1, the index is 2^64 - 2^32 - 1. The first 65535 copies take
    // up 2^64 - 2^48 - 2^16 + 1 slots, which leaves slot 2^48 - 2^32 + 2^16 - 2 of the last copy.
    // Times 64 KiB plus the region's start, that is the address below.
    EXPECT_EQ(r.address, all_ones - (UINT64(1) << 48) + (UINT64(1) << 32) - (UINT64(1) << 16) + 1);
}

// Whatever the map holds, a chosen address is aligned, inside [floor, max]
// and inside one usable conventional region.
TEST(PlacementWalk, ChoiceAlwaysLiesInsideAUsableRegion)
{
    // Good and unusable regions are mixed: one at the very top too short for the image, one whose
    // page count wraps, one starting off the grid, and one crossing the 48-bit limit with only 1
    // MiB below it, too little for the padded image.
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
        // One byte over 1 MiB pads to 1 MiB + 64 KiB, so regions can't be judged by the unpadded
        // size.
        placement_grid g = grid_for(MiB + 1, align);
        for (UINT64 step = 0; step < 64; step++) {
            // Steps of 2^26 spread 64 values over the 32-bit range, from 0 to 0xFC00003F, and
            // adding step varies the low bits too.
            const UINT32 random = static_cast<UINT32>(step * 0x04000000u + step);
            // A fresh map for each round, as the choice writes its counts into the descriptors.
            // The check below reads the untouched entries.
            hand_map m(entries);
            walk_result r = choose(m, g, random);
            ASSERT_EQ(r.status, EFI_SUCCESS);
            EXPECT_EQ(r.address % align, 0u);
            EXPECT_GE(r.address, g.floor);
            EXPECT_LE(r.address + g.size_mask, g.max);
            bool inside = false;
            for (const EFI_MEMORY_DESCRIPTOR &d : entries) {
                UINT64 last;
                // Usability is worked out again here without the slot code. last is read only
                // after efi_memmap_region_end has reported success, so empty and wrapping regions
                // are skipped before it is used.
                if (d.Type != EfiConventionalMemory || (d.Attribute & (EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE)) ||
                    !efi_memmap_region_end(&d, &last))
                    continue;
                // Both ends are inclusive, and the whole padded image must lie in this single
                // region; spanning two neighbours wouldn't pass.
                if (r.address >= d.PhysicalStart && r.address + g.size_mask <= last)
                    inside = true;
            }
            EXPECT_TRUE(inside) << std::hex << r.address;
        }
    }
}

} // namespace

// ---- the whole operation on the fake firmware --------------------------------

namespace {

// Runs efi_place_randomly against the fake's arena. In these tests, one placement means a snapshot
// from the pool, the slot choice, one page allocation at the chosen address, and the release of
// the snapshot.
struct PlaceTest : FirmwareTest {
    UINT64 base() const { return fw.arena_base(); }
    UINT64 end() const { return fw.arena_end(); }
    // The snapshot's pool page is taken from the top of the arena before
    // the map is read, so the free memory the placement sees ends below it.
    UINT64 free_top() const { return end() - 4096; }

    // The defaults describe an ordinary request. Soft-reserved memory has no argument here; the
    // global opt_no_soft_reserve governs it.
    EFI_STATUS place(UINT64 size, UINT32 random, UINT64 *addr, UINT64 align = 64 * KiB, UINT64 min = 0,
                     UINT64 max = top48)
    {
        return efi_place_randomly(size, align, addr, random, EfiLoaderCode, min, max);
    }

    // The image's pages are the only ones left, of the right type and size.
    void expect_only_image(UINT64 addr, UINT64 pages)
    {
        auto blocks = fw.outstanding_pages();
        // An ASSERT in a helper returns from the helper only. It keeps blocks[0] from being read
        // on an empty list, while the calling test continues.
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, addr);
        EXPECT_EQ(blocks[0].pages, pages);
        EXPECT_EQ(blocks[0].type, UINT32(EfiLoaderCode));
        EXPECT_TRUE(fw.outstanding_pool().empty()) << "snapshot freed";
    }
};

TEST_F(PlaceTest, RandomEndsOnAPlainArena)
{
    UINT64 addr = 0;
    ASSERT_EQ(place(MiB, 0, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, base());
    expect_only_image(addr, 256);
    // The recorded arguments follow the AllocatePages order: allocation type, memory type, page
    // count, address. AllocateAddress matters because any other type would let the firmware choose
    // the place.
    auto alloc = fw.calls("AllocatePages");
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].args[0], UINT64(AllocateAddress));
    EXPECT_EQ(alloc[0].args[1], UINT64(EfiLoaderCode));
    EXPECT_EQ(alloc[0].args[3], base());
    EXPECT_EQ(fw.count("AllocatePool"), 1u) << "the snapshot is the only allocation";
    // The first image must go before the next placement; otherwise it would still hold the arena's
    // start and expect_only_image would find two blocks.
    efi_return_pages(MiB, addr);

    ASSERT_EQ(place(MiB, 0xFFFFFFFF, &addr), EFI_SUCCESS);
    // The last start is the highest 64 KiB boundary from which 1 MiB still ends below the
    // snapshot's page.
    EXPECT_EQ(addr, (free_top() - MiB) & ~(64 * KiB - 1));
    expect_only_image(addr, 256);
}

TEST_F(PlaceTest, CountsLiveInTheSnapshot)
{
    fw.shape(base(), 256, EfiBootServicesData);
    fw.shape(base() + 8 * MiB, 512, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    std::vector<std::pair<UINT32, UINT64>> seen;
    // The hook runs after the slots are counted and before the snapshot is freed, the one moment
    // at which the counts can be seen from outside.
    fw.on_call("AllocatePages", [&](fake_firmware &f, const fake_firmware::call &) {
        auto pool = f.outstanding_pool();
        ASSERT_EQ(pool.size(), 1u);
        auto *map = static_cast<memmap_buffer *>(pool[0].address);
        for (UINT64 i = 0; i < efi_memmap_entry_count(map); i++)
            seen.push_back({efi_memmap_entry(map, i)->Type, efi_memmap_entry(map, i)->VirtualStart});
    });
    UINT64 addr = 0;
    ASSERT_EQ(place(MiB, 0, &addr), EFI_SUCCESS);
    // Firmware data, free 7 MiB, hot-pluggable, free up to the snapshot's
    // own page, the snapshot.
    const UINT64 upper = ((free_top() - MiB - (base() + 10 * MiB)) >> 16) + 1;
    // The 7 MiB gap has 112 granules and the image takes 16, so it can start at 112 - 16 + 1 = 97
    // places. The last free region is counted the same way, from 10 MiB above the base.
    EXPECT_EQ(seen, (std::vector<std::pair<UINT32, UINT64>>{{EfiBootServicesData, 0},
                                                            {EfiConventionalMemory, 97},
                                                            {EfiConventionalMemory, 0},
                                                            {EfiConventionalMemory, upper},
                                                            {EfiLoaderData, 0}}));
    EXPECT_EQ(addr, base() + MiB);
}

TEST_F(PlaceTest, ImageSizesAreWholeGranules)
{
    struct {
        UINT64 size, pages;
    } cases[] = {{1, 16}, {64 * KiB, 16}, {64 * KiB + 1, 32}, {3 * MiB + 5, 784}};
    for (auto c : cases) {
        // Earlier rounds must be cleared from the log, or calls("AllocatePages")[0] would still be
        // the first round's allocation.
        fw.clear_calls();
        UINT64 addr = 0;
        ASSERT_EQ(place(c.size, 0x40000000, &addr), EFI_SUCCESS);
        EXPECT_EQ(fw.calls("AllocatePages")[0].args[2], c.pages) << c.size;
        expect_only_image(addr, c.pages);
        // Takes the unpadded size, yet the no_leaks check at the end requires all padded pages
        // back: for a size of 1, that means 16 pages.
        efi_return_pages(c.size, addr);
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PlaceTest, MirroredRegionTakesEveryValue)
{
    // The mirrored region is 2 MiB, 32 granules, so a 1 MiB image has 17 starts in it. The middle
    // random value gives 17 / 2 rounded down, slot 8, and the highest gives slot 16, which is 1
    // MiB further on.
    fw.shape(base() + 8 * MiB, 512, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);
    struct {
        UINT32 random;
        UINT64 offset;
    } cases[] = {{0, 8 * MiB}, {0x80000000, 8 * MiB + 8 * 64 * KiB}, {0xFFFFFFFF, 9 * MiB}};
    for (auto c : cases) {
        UINT64 addr = 0;
        ASSERT_EQ(place(MiB, c.random, &addr), EFI_SUCCESS);
        EXPECT_EQ(addr, base() + c.offset) << c.random;
        expect_only_image(addr, 256);
        efi_return_pages(MiB, addr);
    }
}

TEST_F(PlaceTest, SoftReservedOnlyWithNosoftreserve)
{
    // 32 * 256 pages are 32 MiB, so the first ordinary slot is at 32 MiB above the base. The image
    // moves back to the base once the option is set.
    fw.shape(base(), 32 * 256, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP);
    UINT64 addr = 0;
    ASSERT_EQ(place(MiB, 0, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, base() + 32 * MiB);
    efi_return_pages(MiB, addr);

    opt_no_soft_reserve = 1;
    ASSERT_EQ(place(MiB, 0, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, base());
    expect_only_image(addr, 256);
}

TEST_F(PlaceTest, HotPluggableMemoryIsNeverUsed)
{
    fw.shape(base(), 32 * 256, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    // The option lifts the ban on soft-reserved memory only. It is set here to show that
    // hot-pluggable memory stays excluded regardless.
    opt_no_soft_reserve = 1;
    UINT64 addr = 0;
    ASSERT_EQ(place(MiB, 0, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, base() + 32 * MiB);
}

TEST_F(PlaceTest, MaxAndMinBoundTheImage)
{
    UINT64 addr = 0;
    // max is the last byte the image may use, so a 1 MiB image can start at 3 MiB and fill the
    // space up to it exactly.
    const UINT64 max = base() + 4 * MiB - 1;
    ASSERT_EQ(place(MiB, 0xFFFFFFFF, &addr, 64 * KiB, 0, max), EFI_SUCCESS);
    EXPECT_EQ(addr, base() + 3 * MiB);
    efi_return_pages(MiB, addr);

    // A minimum one byte past a boundary rules that boundary out, and the first slot is the next
    // one, 64 KiB higher.
    ASSERT_EQ(place(MiB, 0, &addr, 64 * KiB, base() + 5 * MiB + 1), EFI_SUCCESS);
    EXPECT_EQ(addr, base() + 5 * MiB + 64 * KiB);
    expect_only_image(addr, 256);
}

TEST_F(PlaceTest, NokaslrTakesTheHighest2MiBStart)
{
    UINT64 addr = 0;
    ASSERT_EQ(place(5 * MiB + 3, 0xFFFFFFFF, &addr, 2 * MiB), EFI_SUCCESS);
    EXPECT_EQ(addr, (free_top() - (5 * MiB + 64 * KiB)) & ~(2 * MiB - 1));
    EXPECT_EQ(addr % (2 * MiB), 0u);
    // The padded size is 5 MiB + 64 KiB, or 1296 pages. The 2 MiB alignment applies to the start
    // and doesn't enlarge the allocation.
    expect_only_image(addr, (5 * MiB + 64 * KiB) / 4096);
}

TEST_F(PlaceTest, RefusedAddressIsNotRetried)
{
    // The firmware takes the chosen range after the snapshot was read.
    fw.on_call("AllocatePages", [](fake_firmware &f, const fake_firmware::call &c) {
        // Uses the call's own address and page count, so exactly the chosen range is taken and the
        // allocation at that address can't succeed.
        f.shape(c.args[3], c.args[2], EfiBootServicesData);
    });
    UINT64 addr = 0x1234;
    EXPECT_EQ(place(MiB, 0, &addr), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x1234u);
    // One attempt only: the firmware's status goes back to the caller, the address stays
    // unwritten, and the snapshot is still freed.
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_TRUE(fw.no_leaks());

    fw.clear_calls();
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(place(MiB, 0xFFFFFFFF, &addr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PlaceTest, SnapshotFailuresArePassedOn)
{
    UINT64 addr = 0x1234;
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(place(MiB, 0, &addr), EFI_OUT_OF_RESOURCES);
    // Each injected failure is cleared before the next, so that an earlier one can't stop the run
    // first and hide the one being tested.
    fw.clear_failures();
    // A success reported too early by GetMemoryMap is not taken at face value and ends as
    // EFI_LOAD_ERROR, whereas the device error below comes back unchanged.
    fw.fail("GetMemoryMap", EFI_SUCCESS, 1);
    EXPECT_EQ(place(MiB, 0, &addr), EFI_LOAD_ERROR);
    fw.clear_failures();
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
    EXPECT_EQ(place(MiB, 0, &addr), EFI_DEVICE_ERROR);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PlaceTest, NoRoomIsOutOfResources)
{
    // Only the last 1 MiB of the arena stays free, and the snapshot's page comes out of that too,
    // so a 2 MiB image can't fit.
    fw.shape(base(), (fw.arena_bytes() - MiB) / 4096, EfiBootServicesData);
    UINT64 addr = 0x1234;
    EXPECT_EQ(place(2 * MiB, 0, &addr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PlaceTest, MaxBelowTheAlignmentIsNoRoom)
{
    // The map is read and given back; no slot lies at or above the
    // alignment yet ends at or below max.
    for (UINT64 align : {64 * KiB, 2 * MiB}) {
        fw.clear_calls();
        UINT64 addr = 0x1234;
        // The lowest start is the alignment itself, one byte above max, so even the highest random
        // value has nothing to choose from.
        EXPECT_EQ(place(64 * KiB, 0xFFFFFFFF, &addr, align, 0, align - 1), EFI_OUT_OF_RESOURCES) << align;
        EXPECT_EQ(addr, 0x1234u);
        EXPECT_GT(fw.count("GetMemoryMap"), 0u) << align;
        EXPECT_EQ(fw.count("AllocatePages"), 0u);
        EXPECT_TRUE(fw.no_leaks());
    }
}

// Holds the fake's own service while empty_map stands in for it. The service table takes a plain
// function pointer, which can't carry the saved value itself, so it lives outside the function.
EFI_STATUS(EFIAPI *real_get_memory_map)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);

// A firmware whose filled map is empty.
EFI_STATUS EFIAPI empty_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *stride, UINT32 *version)
{
    EFI_STATUS status = real_get_memory_map(size, map, key, stride, version);
    // Only a successful call has its size cleared. A failing one, such as the call that asks for
    // the needed size, must keep its answer or the snapshot couldn't be allocated.
    if (status == EFI_SUCCESS)
        *size = 0;
    return status;
}

TEST_F(PlaceTest, EmptyMapIsOutOfResources)
{
    // Saved before the table entry is replaced; the other way round, empty_map would call itself
    // without end.
    real_get_memory_map = fw.boot_services()->GetMemoryMap;
    fw.boot_services()->GetMemoryMap = empty_map;
    UINT64 addr = 0x1234;
    EXPECT_EQ(place(MiB, 0, &addr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PlaceTest, DescriptorStrideFromTheFirmware)
{
    for (UINTN stride : {UINTN(48), UINTN(64), UINTN(200)}) {
        fw.set_descriptor_size(stride);
        UINT64 addr = 0;
        ASSERT_EQ(place(MiB, 0xFFFFFFFF, &addr), EFI_SUCCESS) << stride;
        // The stride changes how the map is laid out but not what it describes, so the address is
        // the same for each one.
        EXPECT_EQ(addr, (free_top() - MiB) & ~(64 * KiB - 1)) << stride;
        expect_only_image(addr, 256);
        efi_return_pages(MiB, addr);
    }
    // Shorter than a descriptor, or off the 8-byte grid: nothing in it can
    // be read as descriptors.
    for (UINTN stride : {UINTN(24), UINTN(32), UINTN(44), UINTN(52)}) {
        // The firmware call itself succeeds here. The bad stride shows up only when the map is
        // read, so the snapshot exists by then and has to be freed.
        fw.set_descriptor_size(stride);
        UINT64 addr = 0x1234;
        EXPECT_EQ(place(MiB, 0, &addr), EFI_OUT_OF_RESOURCES) << stride;
        EXPECT_EQ(addr, 0x1234u);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(PlaceTest, BadRequestsReachNoFirmware)
{
    // all_ones - 0xFFFE is one more than the largest size that still rounds up to whole granules.
    // 96 KiB is a multiple of 32 KiB but not a power of two.
    struct {
        UINT64 size, align, max;
        EFI_STATUS status;
    } cases[] = {
        {0, 64 * KiB, top48, EFI_INVALID_PARAMETER},
        {all_ones, 64 * KiB, top48, EFI_OUT_OF_RESOURCES},
        {all_ones - 0xFFFE, 64 * KiB, top48, EFI_OUT_OF_RESOURCES},
        {MiB, 96 * KiB, top48, EFI_INVALID_PARAMETER},
    };
    for (auto c : cases) {
        UINT64 addr = 0x1234;
        EXPECT_EQ(place(c.size, 0, &addr, c.align, 0, c.max), c.status) << c.size;
        EXPECT_EQ(addr, 0x1234u);
    }
    // Requests are checked before anything else, so not even the snapshot is allocated.
    EXPECT_TRUE(fw.calls().empty());
}

} // namespace
