// Files named in the load options ("initrd=", "dtb="), read back to back into
// one buffer of pages.
#pragma once

#include "efi/efi.h"

// EFI_SUCCESS: *addr and *bytes describe the pages, which the caller now
// owns.  EFI_NOT_READY: nothing gathered, *addr and *bytes are 0.  Any
// other result leaves both untouched and holds no pages.
[[nodiscard]] EFI_STATUS efi_gather_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded, const CHAR16 *prefix,
                                                 INT32 prefix_bytes, UINT64 soft_limit, UINT64 hard_limit,
                                                 UINT64 *addr, UINT64 *bytes);
