#include "firmware/random.h"

EFI_STATUS efi_get_random_bytes(UINT64 size, UINT8 *buffer) { return EFI_NOT_FOUND; }
