#include "firmware/memmap.h"

#include "firmware/config_table.h"
#include "firmware/system.h"

namespace {

// Room for the map to grow between the probe and the read: every allocation
// in between (the snapshot's own pool block among them) may split a region.
constexpr UINT64 spare_descriptors = 32;

} // namespace

EFI_STATUS efi_snapshot_memory_map(memmap_buffer **out, UINT32 flags)
{
    EFI_BOOT_SERVICES *bs = efi_boot_services();
    const bool install = (flags & memmap_install) != 0;

    UINTN size = 0;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    EFI_STATUS status = bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // Sizes the firmware reports must not wrap the block's size, or the read
    // would be told of more room than was allocated.
    constexpr UINT64 head = offsetof(memmap_buffer, MemoryMap);
    const UINT64 all = ~UINT64(0);
    if (descriptor_size > (all - head) / spare_descriptors)
        return EFI_OUT_OF_RESOURCES;
    const UINT64 spare = spare_descriptors * descriptor_size;
    if (size > all - head - spare)
        return EFI_OUT_OF_RESOURCES;
    const UINT64 capacity = size + spare;

    VOID *block = nullptr;
    status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, head + capacity, &block);
    if (EFI_ERROR(status))
        return status;
    auto *map = static_cast<memmap_buffer *>(block);

    // Installed first, so that the map read next already shows the table.
    if (install) {
        status = bs->InstallConfigurationTable(&MEMMAP_HANDOVER_TABLE_GUID, map);
        if (EFI_ERROR(status)) {
            (void)bs->FreePool(map);
            return status;
        }
    }

    map->MemoryMapSize = capacity;
    map->MapCapacity = capacity;
    status = bs->GetMemoryMap(&map->MemoryMapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->MemoryMap),
                              &map->MapKey, &map->DescriptorSize, &map->DescriptorVersion);
    if (EFI_ERROR(status)) {
        if (install) {
            // Emptied before the removal: if the firmware refuses it, the
            // block stays published, and it must not hold the failed read.
            efi_mark_memory_map_empty(map);
            efi_withdraw_config_table(MEMMAP_HANDOVER_TABLE_GUID, map);
        } else {
            (void)bs->FreePool(map);
        }
        return status;
    }

    *out = map;
    return EFI_SUCCESS;
}

void efi_mark_memory_map_empty(memmap_buffer *map)
{
    // A size of 0 alone says "no descriptors"; a sane stride and version
    // keep a reader that checks them first from taking the record as
    // corrupt.  The field after the version is not ours to write.
    map->MemoryMapSize = 0;
    map->MapKey = 0;
    map->DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
    map->DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
}
