// Hand-made memory-map snapshots for the placement tests: any descriptor
// stride, any claimed size, and a block exactly as large as its capacity so
// that the sanitizer sees any read past it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "efi/types.h"
#include "firmware/memmap.h"

inline EFI_MEMORY_DESCRIPTOR region(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = 0)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.VirtualStart = 0x5a5a5a5a5a5a5a5aull; // the placement overwrites it
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
}

inline EFI_MEMORY_DESCRIPTOR free_ram(UINT64 start, UINT64 pages, UINT64 attribute = 0)
{
    return region(EfiConventionalMemory, start, pages, attribute);
}

class hand_map {
  public:
    // stride: bytes per descriptor as the "firmware" reports them; a stride
    // below the structure stores truncated descriptors.
    explicit hand_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &entries, UINT64 stride = sizeof(EFI_MEMORY_DESCRIPTOR))
    {
        const UINT64 capacity = entries.size() * stride;
        bytes_ = offsetof(memmap_buffer, MemoryMap) + capacity;
        block_.reset(new UINT64[(bytes_ + 7) / 8]());
        map()->MemoryMapSize = capacity;
        map()->DescriptorSize = stride;
        map()->DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
        map()->MapCapacity = capacity;
        for (size_t i = 0; i < entries.size(); i++) {
            const UINT64 n = stride < sizeof(EFI_MEMORY_DESCRIPTOR) ? stride : sizeof(EFI_MEMORY_DESCRIPTOR);
            std::memcpy(map()->MemoryMap + i * stride, &entries[i], n);
        }
    }

    memmap_buffer *map() { return reinterpret_cast<memmap_buffer *>(block_.get()); }
    EFI_MEMORY_DESCRIPTOR entry(size_t i)
    {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, map()->MemoryMap + i * map()->DescriptorSize, sizeof(d));
        return d;
    }

  private:
    std::unique_ptr<UINT64[]> block_;
    UINT64 bytes_;
};
