// Random bytes from the firmware's RNG protocol.
#pragma once

#include "efi/types.h"

[[nodiscard]] EFI_STATUS efi_get_random_bytes(UINT64 size, UINT8 *buffer);
