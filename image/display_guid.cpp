// The display-table GUID at the head of the data section, where a reader of
// the loaded image finds it at a fixed place.  It is never written.

#include "efi/types.h"
#include "image/sections.h"

// E03FC20A-85DC-406E-B90E-4AB502371D95
STUB_DATA_HEAD_GUID extern const EFI_GUID display_info_table_guid_head = {
    0xE03FC20A, 0x85DC, 0x406E, {0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};
