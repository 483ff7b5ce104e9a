// Graphics output choice for the display table.

#include "handover/graphics.h"

#include "efi/graphics_output.h"
#include "firmware/system.h"

// Does not choose an output, honour "video" or fill the table yet: it only
// tells whether any graphics output exists, and reports none either way.
EFI_STATUS efi_configure_display(display_info_table *table)
{
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = efi_boot_services()->LocateHandleBuffer(
        ByProtocol, &efi_protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>::value, nullptr, &count, &handles);
    if (handles != nullptr)
        efi_boot_services()->FreePool(handles);
    if (status != EFI_SUCCESS)
        return status;
    return EFI_NOT_FOUND;
}
