// Configuration-table lookup.
#pragma once

#include "efi/types.h"

// Returns the first matching entry's table, or null without a match.
void *efi_lookup_config_table(EFI_GUID guid);
