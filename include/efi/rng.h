// Random-number protocol.
#pragma once

#include "efi/types.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *self, UINTN *algorithm_list_size,
                                EFI_RNG_ALGORITHM *algorithm_list);
    // A NULL algorithm selects the firmware's default one.
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN value_length,
                               UINT8 *value);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_RNG_PROTOCOL, 0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29,
                          0x1f, 0x44);

// Raw entropy-source output, without conditioning.
constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
