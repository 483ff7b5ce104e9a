// Leaving boot services: the final memory map, a pre-exit callback that
// completes the caller's data from it, and ExitBootServices with one retry.
#pragma once

#include "efi/efi.h"
#include "firmware/memmap.h"

// Runs between the read of the final map and every ExitBootServices call.
// It must neither allocate nor free memory; a non-zero result stops the exit.
typedef EFI_STATUS (*efi_exit_callback)(memmap_buffer *map, void *context);

// EFI_SUCCESS when boot services are gone, otherwise the first failing
// status.  The final map is installed under MEMMAP_HANDOVER_TABLE_GUID; a
// failed re-read after a stale key leaves it installed and marked empty.
[[nodiscard]] EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, void *context, efi_exit_callback callback);
