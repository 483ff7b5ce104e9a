// Memory-map snapshots.  The installed snapshot is read by the kernel after
// boot, so the layout is an external format.
#pragma once

#include "efi/types.h"

struct memmap_buffer {
    UINT64 MemoryMapSize;
    UINT64 DescriptorSize;
    UINT32 DescriptorVersion;
    UINT32 unused;
    UINT64 MapKey;
    UINT64 MapCapacity;
    // EFI_MEMORY_DESCRIPTOR entries follow, DescriptorSize bytes apart.
    alignas(8) UINT8 MemoryMap[];
};
static_assert(offsetof(memmap_buffer, MemoryMapSize) == 0);
static_assert(offsetof(memmap_buffer, DescriptorSize) == 8);
static_assert(offsetof(memmap_buffer, DescriptorVersion) == 16);
static_assert(offsetof(memmap_buffer, MapKey) == 24);
static_assert(offsetof(memmap_buffer, MapCapacity) == 32);
static_assert(offsetof(memmap_buffer, MemoryMap) == 40);

constexpr UINT32 memmap_install = 1;

// 800F683F-D08B-423A-A293-965C3C6FE2B4
constexpr EFI_GUID MEMMAP_HANDOVER_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

[[nodiscard]] EFI_STATUS efi_snapshot_memory_map(memmap_buffer **out, UINT32 flags);
