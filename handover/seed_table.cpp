// The random-seed table for the kernel.

#include "handover/seed_table.h"

// Does not gather a seed yet: installs nothing.
EFI_STATUS efi_publish_seed_table() { return EFI_NOT_FOUND; }
