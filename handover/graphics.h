// Graphics output choice and the "video" request.
#pragma once

#include "efi/types.h"
#include "handover/display_table.h"

// 0 once a graphics output was chosen and the table filled; otherwise the
// boot path removes the table.
[[nodiscard]] EFI_STATUS efi_configure_display(display_info_table *table);
