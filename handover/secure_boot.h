// Whether the firmware enforces Secure Boot for this boot.
#pragma once

#include "efi/types.h"

enum secure_boot_state : UINT32 {
    secure_boot_unknown = 1, // "SecureBoot" could not be read
    secure_boot_off = 2,
    secure_boot_on = 3,
};

secure_boot_state efi_query_secure_boot();
