// Loading and publishing the initial RAM disk.

#include "handover/initrd.h"

// Does not load an initrd yet: reports none and installs no table.
EFI_STATUS efi_obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft_limit, UINT64 hard_limit,
                             initrd_table **out)
{
    return EFI_NOT_FOUND;
}
