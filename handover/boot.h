// The generic boot path: everything between a decompressed image and the
// kernel.  Returns only on failure.
#pragma once

#include "efi/efi.h"

[[nodiscard]] EFI_STATUS efi_run_boot_sequence(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded,
                                               UINT64 image_base, char *cmdline);

// Highest address for the initrd's pages: 2^47 above the 1 GiB boundary at
// or below the image.
UINT64 efi_initrd_hard_limit(UINT64 image_base);
