// The initial RAM disk: loaded below a limit, measured and published.
#pragma once

#include "efi/efi.h"

struct initrd_table {
    UINT64 load_address;
    UINT64 load_size;
};
static_assert(sizeof(initrd_table) == 16);

// 5568E427-68FC-4F3D-AC74-CA555231CC68
constexpr EFI_GUID TAVRO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// out (may be NULL) receives the installed table, on full success only.
[[nodiscard]] EFI_STATUS efi_obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft_limit, UINT64 hard_limit,
                                           initrd_table **out);
