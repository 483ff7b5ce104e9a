#include "handover/option_files.h"

// Reads no file yet: every search comes back empty.
EFI_STATUS efi_gather_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded, const CHAR16 *prefix, INT32 prefix_bytes,
                                   UINT64 soft_limit, UINT64 hard_limit, UINT64 *addr, UINT64 *bytes)
{
    if (addr == nullptr || bytes == nullptr)
        return EFI_INVALID_PARAMETER;
    *addr = 0;
    *bytes = 0;
    return EFI_NOT_READY;
}
