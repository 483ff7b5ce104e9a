// The memreserve head: an empty list head the kernel extends after boot.
#pragma once

#include "efi/types.h"

struct memreserve_head {
    UINT32 slot_count;
    UINT32 used_count;
    UINT64 next_head;
};
static_assert(sizeof(memreserve_head) == 16);
static_assert(offsetof(memreserve_head, used_count) == 4);
static_assert(offsetof(memreserve_head, next_head) == 8);

// 888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2
constexpr EFI_GUID MEMRESERVE_CONFIG_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
