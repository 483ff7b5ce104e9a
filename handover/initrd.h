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

// The vendor media path on which an earlier loader offers the initrd
// through EFI_LOAD_FILE2_PROTOCOL: one vendor node with the GUID above,
// then the end node.  Plain bytes, so it sits in read-only data.
struct initrd_media_path_bytes {
    alignas(8) UINT8 bytes[24];
};
inline constexpr initrd_media_path_bytes initrd_media_device_path = {{
    4, 3, 20, 0,                                    // media, vendor-defined, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, // TAVRO_EFI_INITRD_MEDIA_GUID
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, //
    0x7f, 0xff, 4, 0,                               // end of the entire path
}};

// Loads the initrd (the LoadFile2 path first, "initrd=" files only when no
// such path exists) and installs its table.  out (may be NULL) receives the
// installed table, on full success only.  EFI_SUCCESS also when there is no
// initrd at all.
[[nodiscard]] EFI_STATUS efi_obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft_limit, UINT64 hard_limit,
                                           initrd_table **out);
