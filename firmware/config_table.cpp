#include "firmware/config_table.h"

void *efi_lookup_config_table(EFI_GUID guid) { return nullptr; }
