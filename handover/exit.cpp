#include "handover/exit.h"

#include "entry/options.h"
#include "firmware/config_table.h"
#include "firmware/system.h"
#include "handover/pci_dma.h"

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, efi_exit_callback callback)
{
    if (opt_disable_early_pci_dma == 1)
        efi_quiesce_pci_bus_masters();

    memmap_buffer *map = nullptr;
    EFI_STATUS status = efi_snapshot_memory_map(&map, memmap_install);
    if (status != EFI_SUCCESS)
        return status;

    // Held across the exit: after a rejected key only GetMemoryMap and
    // ExitBootServices may be called, and nothing may be allocated or freed.
    EFI_BOOT_SERVICES *bs = efi_boot_services();

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        efi_withdraw_config_table(MEMMAP_HANDOVER_TABLE_GUID, map);
        return status;
    }

    fw_exit_started = 1;
    status = bs->ExitBootServices(image, map->MapKey);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key went stale between the read and the exit: read the map again
    // into the same installed record and try once more.
    map->MemoryMapSize = map->MapCapacity;
    status = bs->GetMemoryMap(&map->MemoryMapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->MemoryMap),
                              &map->MapKey, &map->DescriptorSize, &map->DescriptorVersion);
    if (status != EFI_SUCCESS) {
        // The failed read's outputs are undefined, and the record stays
        // published: taking it down would need InstallConfigurationTable
        // and FreePool, neither allowed once an exit was tried.  Empty,
        // then, rather than withdrawn.
        efi_mark_memory_map_empty(map);
        return status;
    }

    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;

    return bs->ExitBootServices(image, map->MapKey);
}
