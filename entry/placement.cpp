#include "entry/placement.h"

EFI_STATUS efi_place_randomly(UINT64 size, UINT64 align, UINT64 *addr, UINT32 random, UINT32 memory_type,
                              UINT64 min, UINT64 max)
{
    return EFI_OUT_OF_RESOURCES;
}
