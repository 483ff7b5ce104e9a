// Virtual addresses for the runtime regions.  Regions are packed upward from
// runtime_virtual_base in map order; each keeps its offset within its 64 KiB
// granule, and regions of 2 MiB or more that start on a 2 MiB boundary stay
// 2 MiB aligned so that the kernel can map them with block entries.

#include "handover/runtime_map.h"

#include "entry/options.h"
#include "firmware/system.h"

namespace {

constexpr UINT64 granule_mask = 0xFFFF;    // 64 KiB
constexpr UINT64 block_mask = 0x1FFFFF;    // 2 MiB
constexpr UINT64 block_bytes = 0x200000;
constexpr UINT64 no_mapping = ~UINT64(0);

// Descriptors sit DescriptorSize apart, which need not keep them aligned:
// their fields are read and written bytewise.
UINT64 get_field(const UINT8 *descriptor, UINT64 offset)
{
    UINT64 value;
    __builtin_memcpy(&value, descriptor + offset, sizeof(value));
    return value;
}

void set_field(UINT8 *descriptor, UINT64 offset, UINT64 value)
{
    __builtin_memcpy(descriptor + offset, &value, sizeof(value));
}

constexpr UINT64 physical_start = offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart);
constexpr UINT64 virtual_start = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);
constexpr UINT64 number_of_pages = offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages);
constexpr UINT64 attribute = offsetof(EFI_MEMORY_DESCRIPTOR, Attribute);

bool is_runtime(const UINT8 *descriptor) { return (get_field(descriptor, attribute) & EFI_MEMORY_RUNTIME) != 0; }

// A plain loop keeps the pre-exit callback free of firmware calls.
void copy_bytes(UINT8 *to, const UINT8 *from, UINT64 n)
{
    for (UINT64 i = 0; i < n; i++)
        to[i] = from[i];
}

// The window place of one runtime region, upward from *next: false when the
// window would pass 2^64, which no real map comes near but a broken one can
// ask for.
bool place_region(UINT64 *next, UINT64 start, UINT64 pages, UINT64 *va, UINT64 *span)
{
    UINT64 in_granule = start & granule_mask;
    if (__builtin_mul_overflow(pages, EFI_PAGE_SIZE, span) || __builtin_add_overflow(*span, in_granule, span))
        return false;
    UINT64 mask = (*span >= block_bytes && (start & block_mask) == 0) ? block_mask : granule_mask;
    UINT64 top = (*next - 1) | mask;
    if (top == ~UINT64(0))
        return false;
    *va = top + 1;
    return !__builtin_add_overflow(*va, *span, next);
}

// Whether every runtime region of the map finds its place in the window.
bool window_holds_map(const UINT8 *map, UINT64 map_bytes, UINT64 descriptor_size)
{
    UINT64 next = runtime_virtual_base, va, span;
    for (UINT64 offset = 0; descriptor_size <= map_bytes - offset; offset += descriptor_size) {
        const UINT8 *d = map + offset;
        if (is_runtime(d) && !place_region(&next, get_field(d, physical_start), get_field(d, number_of_pages), &va,
                                           &span))
            return false;
    }
    return true;
}

// Bytes the runtime descriptors of the map take at descriptor_size stride.
UINT64 runtime_bytes(const UINT8 *map, UINT64 map_bytes, UINT64 descriptor_size)
{
    UINT64 bytes = 0;
    for (UINT64 offset = 0; descriptor_size <= map_bytes - offset; offset += descriptor_size)
        if (is_runtime(map + offset))
            bytes += descriptor_size;
    return bytes;
}

} // namespace

EFI_STATUS efi_alloc_runtime_buffer(EFI_MEMORY_DESCRIPTOR **buffer, UINT64 *descriptor_size,
                                    UINT32 *descriptor_version, UINT64 *capacity_bytes)
{
    UINTN size = 0;
    UINTN key = 0;
    UINTN desc_size = 0;
    UINT32 desc_version = 0;
    EFI_STATUS status = efi_boot_services()->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    *descriptor_size = desc_size;
    *descriptor_version = desc_version;

    void *block = nullptr;
    status = efi_boot_services()->AllocatePool(EfiLoaderData, size, &block);
    *buffer = status == EFI_SUCCESS ? static_cast<EFI_MEMORY_DESCRIPTOR *>(block) : nullptr;
    *capacity_bytes = status == EFI_SUCCESS ? size : 0;
    return status;
}

bool efi_fill_runtime_buffer(UINT8 *map, UINT64 map_bytes, UINT64 descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                             UINT64 capacity_bytes, INT32 *count)
{
    *count = 0;
    if (map_bytes == 0)
        return true;
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
        // No way to walk such a map: hand the firmware nothing.
        bool skipped = opt_no_vamap != 0;
        opt_no_vamap = 1;
        return skipped;
    }

    // Decided before anything is written, so that the map and the buffer
    // never disagree: either every runtime region is moved, or none is.
    bool fits = true;
    if (!opt_no_vamap && (out == nullptr || runtime_bytes(map, map_bytes, descriptor_size) > capacity_bytes ||
                          !window_holds_map(map, map_bytes, descriptor_size))) {
        opt_no_vamap = 1;
        fits = false;
    }

    UINT64 next = runtime_virtual_base;
    UINT8 *slot = reinterpret_cast<UINT8 *>(out);
    for (UINT64 offset = 0; descriptor_size <= map_bytes - offset; offset += descriptor_size) {
        UINT8 *d = map + offset;
        if (!is_runtime(d))
            continue;
        UINT64 start = get_field(d, physical_start);
        set_field(d, virtual_start, start);
        if (opt_no_vamap)
            continue;

        // The window was checked to hold the whole map.
        UINT64 va = 0, span = 0;
        (void)place_region(&next, start, get_field(d, number_of_pages), &va, &span);
        set_field(d, virtual_start, va | (start & granule_mask));

        copy_bytes(slot, d, descriptor_size);
        slot += descriptor_size;
        *count += 1;
    }
    return fits;
}

void efi_set_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *buffer, INT32 count, UINT64 descriptor_size,
                                 UINT32 descriptor_version, memmap_buffer *map)
{
    UINT64 entries = count > 0 ? UINT64(count) : 0;
    EFI_STATUS status = efi_runtime_services()->SetVirtualAddressMap(entries * descriptor_size, descriptor_size,
                                                                     descriptor_version, buffer);
    if (status == EFI_SUCCESS)
        return;

    // Tell the kernel that the runtime regions have no virtual address.
    UINT64 stride = map->DescriptorSize;
    if (stride < sizeof(EFI_MEMORY_DESCRIPTOR))
        return;
    for (UINT64 offset = 0; stride <= map->MemoryMapSize - offset; offset += stride) {
        UINT8 *d = map->MemoryMap + offset;
        if (is_runtime(d))
            set_field(d, virtual_start, no_mapping);
    }
}
