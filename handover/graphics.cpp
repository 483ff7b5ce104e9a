// Graphics output choice for the display table: the first usable output
// that is the console's device, else the first usable one.

#include "handover/graphics.h"

#include "efi/graphics_output.h"
#include "firmware/system.h"

namespace {

// Only a linear framebuffer is of use to the kernel.
bool is_usable(EFI_GRAPHICS_PIXEL_FORMAT format) { return INT32(format) <= INT32(PixelBitMask); }

struct handle_buffer {
    EFI_HANDLE *handles = nullptr;
    ~handle_buffer()
    {
        if (handles != nullptr)
            efi_boot_services()->FreePool(handles);
    }
};

EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(EFI_HANDLE *handles, UINTN count)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (efi_handle_protocol(handles[i], &gop) != EFI_SUCCESS || gop == nullptr)
            continue;
        if (gop->Mode == nullptr || gop->Mode->Info == nullptr || !is_usable(gop->Mode->Info->PixelFormat))
            continue;
        void *marker = nullptr;
        if (efi_boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) == EFI_SUCCESS)
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

} // namespace

// Does not carry out the "video" request yet: the current mode is kept.
EFI_STATUS efi_configure_display(display_info_table *table)
{
    UINTN count = 0;
    handle_buffer buffer;
    EFI_STATUS status = efi_boot_services()->LocateHandleBuffer(
        ByProtocol, &efi_protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>::value, nullptr, &count, &buffer.handles);
    if (status != EFI_SUCCESS)
        return status;

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(buffer.handles, count);
    if (gop == nullptr)
        return EFI_NOT_FOUND;

    efi_fill_display_table(table, gop->Mode);
    return EFI_SUCCESS;
}
