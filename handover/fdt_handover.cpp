#include "handover/fdt_handover.h"

#include "arch/arch.h"

EFI_STATUS efi_handover_via_fdt(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 image_base,
                                const char *cmdline)
{
    return EFI_LOAD_ERROR;
}

void *efi_find_firmware_fdt(UINT64 *bytes) { return nullptr; }

EFI_STATUS efi_fill_fdt_before_exit(memmap_buffer *map, void *context) { return EFI_LOAD_ERROR; }

UINT64 efi_get_image_start_offset() { return 0; }

void efi_branch_to_image(UINT64 image_base, void *device_tree)
{
    arch_enter_kernel(image_base + efi_get_image_start_offset(), reinterpret_cast<UINT64>(device_tree));
}
