#include "firmware/pages.h"

EFI_STATUS efi_alloc_pages_capped(UINT64 size, UINT64 *addr, UINT64 max) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS efi_alloc_pages_trimmed(UINT64 size, UINT64 *addr, UINT64 max, UINT64 align, UINT32 memory_type)
{
    return EFI_OUT_OF_RESOURCES;
}
void efi_return_pages(UINT64 size, UINT64 addr) {}
EFI_STATUS efi_alloc_pages_from_floor(UINT64 size, UINT64 align, UINT64 *addr, UINT64 floor)
{
    return EFI_NOT_FOUND;
}
int efi_must_avoid_soft_reserved() { return 1; }
