// Page allocation: 64 KiB-granular, 64 KiB-aligned blocks below a limit.
#pragma once

#include "efi/types.h"

constexpr UINT64 page_granule = 0x10000;
constexpr UINT64 page_address_limit = 0xFFFFFFFFFFFFull; // 2^48 - 1

// size rounded up to the granule: the bytes a block of that size holds.
// False when that would pass 2^64.  Size 0 stays 0.
[[nodiscard]] constexpr bool efi_round_to_granule(UINT64 size, UINT64 *size64)
{
    constexpr UINT64 granule_mask = page_granule - 1;
    if (size > ~UINT64(0) - granule_mask)
        return false;
    *size64 = size == 0 ? 0 : ((size - 1) | granule_mask) + 1;
    return true;
}

// max is the highest address the block's last byte may have (all ones for
// no limit).  Refused before the firmware is asked: EFI_OUT_OF_RESOURCES for a
// size that does not fit below the limit (or does not round to 64 KiB
// within 2^64), EFI_INVALID_PARAMETER for a max below the alignment or an
// alignment that is not a power of two.  *addr is written only on success.
[[nodiscard]] EFI_STATUS efi_alloc_pages_capped(UINT64 size, UINT64 *addr, UINT64 max);
[[nodiscard]] EFI_STATUS efi_alloc_pages_trimmed(UINT64 size, UINT64 *addr, UINT64 max, UINT64 align,
                                                 UINT32 memory_type);
// The size that was asked for and the address that was returned; size 0
// releases nothing.
void efi_return_pages(UINT64 size, UINT64 addr);
[[nodiscard]] EFI_STATUS efi_alloc_pages_from_floor(UINT64 size, UINT64 align, UINT64 *addr, UINT64 floor);
int efi_must_avoid_soft_reserved();
