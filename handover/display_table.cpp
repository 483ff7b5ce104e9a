// Creation and removal of the display table.  It is installed zeroed before
// the graphics setup fills it, so a failed setup leaves nothing half-written
// for the kernel once it is removed again.

#include "handover/display_table.h"

#include "firmware/system.h"

display_info_table *efi_install_display_table()
{
    void *block = nullptr;
    if (efi_boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info_table), &block) != EFI_SUCCESS)
        return nullptr;
    UINT8 *bytes = static_cast<UINT8 *>(block);
    for (UINT64 i = 0; i < sizeof(display_info_table); i++)
        bytes[i] = 0;
    if (efi_boot_services()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, block) != EFI_SUCCESS) {
        efi_boot_services()->FreePool(block);
        return nullptr;
    }
    return static_cast<display_info_table *>(block);
}

display_info_table *efi_create_display_table() { return efi_install_display_table(); }

void efi_remove_display_table(display_info_table *table)
{
    if (table == nullptr)
        return;
    // Nothing to be done about a firmware that refuses either step.
    (void)efi_boot_services()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, nullptr);
    (void)efi_boot_services()->FreePool(table);
}
