// Randomised placement of the decompressed kernel image.
#pragma once

#include "efi/types.h"

struct memmap_buffer;

[[nodiscard]] EFI_STATUS efi_place_randomly(UINT64 size, UINT64 align, UINT64 *addr, UINT32 random,
                                            UINT32 memory_type, UINT64 min, UINT64 max);

// The slot grid of one request, derived once from its arguments.
struct placement_grid {
    UINT64 align;     // slot spacing: at least 64 KiB, a power of two
    UINT32 shift;     // log2(align)
    UINT64 floor;     // lowest allowed start
    UINT64 size_mask; // padded - 1
    UINT64 padded;    // image bytes rounded up to 64 KiB
    UINT64 max;       // highest byte the image may occupy
};

// EFI_INVALID_PARAMETER for size 0 or an align that is not a power of two;
// EFI_OUT_OF_RESOURCES for a size whose rounding up to 64 KiB passes 2^64.  A
// max below the alignment is a grid without slots, not an error.
[[nodiscard]] EFI_STATUS efi_make_placement_grid(UINT64 size, UINT64 align, UINT64 min, UINT64 max,
                                           placement_grid *grid);

// Slots for the image in the bytes [start, last]; *first is the lowest slot
// address when the count is not 0.
UINT64 efi_count_range_slots(const placement_grid &grid, UINT64 start, UINT64 last, UINT64 *first);

// Slots in one descriptor: 0 unless it is conventional memory that may be
// used and has room inside [floor, max].
UINT64 efi_count_descriptor_slots(const placement_grid &grid, const EFI_MEMORY_DESCRIPTOR &d,
                                  int avoid_soft_reserved, UINT64 *first);

// Index of the slot the random value picks among n; random 0 gives the first,
// 0xFFFFFFFF the last.
UINT64 efi_pick_slot_index(UINT64 n, UINT32 random);

// The two walks over a snapshot: counts in VirtualStart, then the chosen
// address.  EFI_OUT_OF_RESOURCES when no slot exists.
[[nodiscard]] EFI_STATUS efi_choose_slot(memmap_buffer *map, const placement_grid &grid, UINT32 random,
                                         int avoid_soft_reserved, UINT64 *address);
