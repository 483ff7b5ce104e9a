#include "handover/exit.h"

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, efi_exit_callback callback)
{
    return EFI_LOAD_ERROR;
}
