// The random seed handed to the kernel as a configuration table.
#pragma once

#include "efi/types.h"

// 1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B
constexpr EFI_GUID SEED_HANDOVER_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// 0 when a new seed table was installed.
[[nodiscard]] EFI_STATUS efi_publish_seed_table();
