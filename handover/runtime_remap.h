// Whether the runtime services get a virtual address map at all.
#pragma once

#include "efi/types.h"

// Sets opt_no_vamap unless the first SMBIOS processor record names a machine
// that needs SetVirtualAddressMap.  Always succeeds.
[[nodiscard]] EFI_STATUS efi_decide_runtime_remap();

// The first SMBIOS structure of the type (the firmware's copy) or NULL.
const UINT8 *efi_find_smbios_structure(UINT8 type);

// The string whose number is the byte at string_number (inside the
// structure's formatted area), or NULL when there is no such string.
const char *efi_find_smbios_string(const UINT8 *structure, const UINT8 *string_number);
