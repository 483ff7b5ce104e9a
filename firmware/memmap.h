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

// Makes the record say it holds no descriptors, for a record still
// published after a failed read: that read's outputs are undefined, and a
// reader must find an empty map rather than them.  MapCapacity stays.
void efi_mark_memory_map_empty(memmap_buffer *map);

// Number of whole descriptors a snapshot holds.  The sizes come from the
// firmware: a stride shorter than a descriptor, or one that would leave
// descriptors misaligned, gives 0, and no count reaches past MapCapacity.
inline UINT64 efi_memmap_entry_count(const memmap_buffer *map)
{
    if (map->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        map->DescriptorSize % alignof(EFI_MEMORY_DESCRIPTOR) != 0)
        return 0;
    UINT64 bytes = map->MemoryMapSize < map->MapCapacity ? map->MemoryMapSize : map->MapCapacity;
    return bytes / map->DescriptorSize;
}

// Entry i, for i below efi_memmap_entry_count.
inline EFI_MEMORY_DESCRIPTOR *efi_memmap_entry(memmap_buffer *map, UINT64 i)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->MemoryMap + i * map->DescriptorSize);
}
inline const EFI_MEMORY_DESCRIPTOR *efi_memmap_entry(const memmap_buffer *map, UINT64 i)
{
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map->MemoryMap + i * map->DescriptorSize);
}

// Last byte of a descriptor's region; false for an empty region or one that
// would run past 2^64.
inline bool efi_memmap_region_end(const EFI_MEMORY_DESCRIPTOR *d, UINT64 *last)
{
    const UINT64 pages = d->NumberOfPages;
    if (pages == 0 || pages > (~UINT64(0) >> EFI_PAGE_SHIFT) + 1)
        return false;
    const UINT64 span = ((pages - 1) << EFI_PAGE_SHIFT) | (EFI_PAGE_SIZE - 1);
    if (d->PhysicalStart > ~UINT64(0) - span)
        return false;
    *last = d->PhysicalStart + span;
    return true;
}
