#include "firmware/config_table.h"

#include "firmware/system.h"

void *efi_lookup_config_table(EFI_GUID guid)
{
    // The count is taken as a signed 32-bit number, so a wild upper half
    // cannot send the walk off the end of the table.
    const INT32 n = static_cast<INT32>(fw_system_table->NumberOfTableEntries);
    const EFI_CONFIGURATION_TABLE *table = fw_system_table->ConfigurationTable;
    if (!table)
        return nullptr;
    for (INT32 i = 0; i < n; i++)
        if (efi_guid_equal(table[i].VendorGuid, guid))
            return table[i].VendorTable;
    return nullptr;
}

void efi_withdraw_config_table(const EFI_GUID &guid, void *block)
{
    EFI_BOOT_SERVICES *bs = efi_boot_services();
    if (bs->InstallConfigurationTable(&guid, nullptr) == EFI_SUCCESS)
        (void)bs->FreePool(block);
}
