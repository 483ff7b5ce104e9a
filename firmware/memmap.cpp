#include "firmware/memmap.h"

EFI_STATUS efi_snapshot_memory_map(memmap_buffer **out, UINT32 flags) { return EFI_LOAD_ERROR; }
