// The PE entry point of the boot image.
#pragma once

#include "efi/efi.h"

extern "C" EFI_STATUS EFIAPI efi_app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
