// Whether the firmware enforces Secure Boot for this boot.
#pragma once

#include "efi/types.h"

enum secure_boot_state : UINT32 {
    secure_boot_unknown = 1, // "SecureBoot" could not be read
    secure_boot_off = 2,
    secure_boot_on = 3,
};

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// The first-stage loader's variables.  605DAB50-E046-4300-ABB6-3DD810DD8B23
constexpr EFI_GUID MOK_STATE_VARIABLE_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; writes nothing.
secure_boot_state efi_query_secure_boot();
