// The generic boot path: everything between a decompressed image and the
// kernel.  Returns only on failure.
#pragma once

#include "efi/efi.h"

[[nodiscard]] EFI_STATUS efi_run_boot_sequence(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded,
                                               UINT64 image_base, char *cmdline);
