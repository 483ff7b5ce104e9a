// Memory-attribute protocol: lets an application change the permissions of
// pages it owns.
#pragma once

#include "efi/types.h"

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 *attributes);
    EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 attributes);
    EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                              UINT64 length, UINT64 attributes);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_MEMORY_ATTRIBUTE_PROTOCOL, 0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d,
                          0x57, 0xd0, 0xb1, 0x89);
