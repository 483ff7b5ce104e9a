// Configuration-table lookup.
#pragma once

#include "efi/types.h"

// Returns the first matching entry's table, or null without a match.
void *efi_lookup_config_table(EFI_GUID guid);

// Removes the table installed under guid and frees its pool block.  A table
// the firmware will not remove keeps its block: the entry still points there,
// and freed pool would be handed out again under it.
void efi_withdraw_config_table(const EFI_GUID &guid, void *block);
