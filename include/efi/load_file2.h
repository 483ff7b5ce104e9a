// Load-file protocol, second form: a loader-provided file (such as the
// initrd) read into a caller's buffer, its size asked for first.
#pragma once

#include "efi/types.h"

struct EFI_LOAD_FILE2_PROTOCOL {
    // With a NULL buffer or too small a size: EFI_BUFFER_TOO_SMALL and the
    // size needed in *buffer_size.  boot_policy must be FALSE.
    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                 BOOLEAN boot_policy, UINTN *buffer_size, VOID *buffer);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_LOAD_FILE2_PROTOCOL, 0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24,
                          0xe0, 0x6d);
