#include "entry/placement.h"

#include "firmware/memmap.h"
#include "firmware/pages.h"
#include "firmware/system.h"

namespace {

constexpr UINT64 all_ones = ~UINT64(0);

// Sums of slot counts saturate: only a map that lists the same memory over
// and over can reach the limit, and a saturated sum still leads the second
// walk to a slot that exists.
UINT64 add_saturating(UINT64 a, UINT64 b) { return a > all_ones - b ? all_ones : a + b; }

} // namespace

EFI_STATUS efi_make_placement_grid(UINT64 size, UINT64 align, UINT64 min, UINT64 max, placement_grid *grid)
{
    const UINT64 a = align > page_granule ? align : page_granule;
    if (size == 0 || (a & (a - 1)) != 0)
        return EFI_INVALID_PARAMETER;
    if (size > all_ones - (page_granule - 1))
        return EFI_OUT_OF_RESOURCES;
    grid->align = a;
    grid->shift = static_cast<UINT32>(__builtin_ctzll(a));
    grid->floor = min != 0 ? min : a;
    grid->size_mask = (size - 1) | (page_granule - 1);
    grid->padded = grid->size_mask + 1;
    grid->max = max;
    return EFI_SUCCESS;
}

UINT64 efi_count_range_slots(const placement_grid &grid, UINT64 start, UINT64 last, UINT64 *first)
{
    const UINT64 end = last < grid.max ? last : grid.max;
    if (end < grid.padded)
        return 0;
    // Highest start at which the image still ends at or below end.
    const UINT64 top = end - grid.size_mask;
    const UINT64 base = start > grid.floor ? start : grid.floor;
    const UINT64 low_mask = grid.align - 1;
    const UINT64 up = (base - 1) | low_mask;
    if (up == all_ones) // rounding up would wrap to 0
        return 0;
    const UINT64 lowest = up + 1;
    const UINT64 highest = top & ~low_mask;
    if (highest < lowest)
        return 0;
    *first = lowest;
    return ((highest - lowest) >> grid.shift) + 1;
}

UINT64 efi_count_descriptor_slots(const placement_grid &grid, const EFI_MEMORY_DESCRIPTOR &d,
                                  int avoid_soft_reserved, UINT64 *first)
{
    if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return 0;
    if ((d.Attribute & EFI_MEMORY_SP) && avoid_soft_reserved)
        return 0;
    UINT64 last;
    if (!efi_memmap_region_end(&d, &last))
        return 0;
    return efi_count_range_slots(grid, d.PhysicalStart, last, first);
}

UINT64 efi_pick_slot_index(UINT64 n, UINT32 random)
{
    // (n * random) >> 32 without a 128-bit product: the high half of n
    // contributes whole multiples of 2^32.
    const UINT64 hi = n >> 32;
    const UINT64 lo = n & 0xFFFFFFFFu;
    return hi * random + ((lo * random) >> 32);
}

EFI_STATUS efi_choose_slot(memmap_buffer *map, const placement_grid &grid, UINT32 random, int avoid_soft_reserved,
                           UINT64 *address)
{
    const UINT64 count = efi_memmap_entry_count(map);

    // The snapshot is ours alone, so each descriptor keeps its own count.
    UINT64 total = 0;
    UINT64 mirrored = 0;
    for (UINT64 i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR *d = efi_memmap_entry(map, i);
        UINT64 first;
        const UINT64 slots = efi_count_descriptor_slots(grid, *d, avoid_soft_reserved, &first);
        d->VirtualStart = slots;
        total = add_saturating(total, slots);
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored = add_saturating(mirrored, slots);
    }

    // Mirrored memory, when there is any room in it, is the only choice.
    const UINT64 n = mirrored != 0 ? mirrored : total;
    if (n == 0)
        return EFI_OUT_OF_RESOURCES;
    UINT64 target = efi_pick_slot_index(n, random);

    for (UINT64 i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = efi_memmap_entry(map, i);
        if (mirrored != 0 && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        const UINT64 slots = d->VirtualStart;
        if (target >= slots) {
            target -= slots;
            continue;
        }
        UINT64 first = 0;
        (void)efi_count_descriptor_slots(grid, *d, avoid_soft_reserved, &first);
        *address = first + target * grid.align;
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS efi_place_randomly(UINT64 size, UINT64 align, UINT64 *addr, UINT32 random, UINT32 memory_type,
                              UINT64 min, UINT64 max)
{
    placement_grid grid;
    EFI_STATUS status = efi_make_placement_grid(size, align, min, max, &grid);
    if (EFI_ERROR(status))
        return status;

    efi_pool_guard<memmap_buffer> snapshot;
    status = snapshot.take(efi_snapshot_memory_map(snapshot.out(), 0));
    if (EFI_ERROR(status))
        return status;

    UINT64 address;
    status = efi_choose_slot(snapshot.get(), grid, random, efi_must_avoid_soft_reserved(), &address);
    if (EFI_ERROR(status))
        return status;

    // No second choice: a refusal means the firmware took the range after
    // the snapshot, and the caller reports it.
    status = efi_boot_services()->AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(memory_type),
                                                grid.padded / EFI_PAGE_SIZE, &address);
    if (!EFI_ERROR(status))
        *addr = address;
    return status;
}
