// The firmware's configuration tables as the kernel finds them: through the
// system-table address that the stub puts into the device tree's /chosen.
#pragma once

#include <stdint.h>

#include "boot_state.h"

// The system table named in the tree at state.x0, or nullptr.
const uint8_t *find_system_table(const boot_state &state);

// The VendorTable of the first configuration table with guid (16 bytes in
// the firmware's byte order), or nullptr.  The table list is read at the
// address the system table holds, so this is meant for boots without a
// runtime virtual map.
const uint8_t *find_config_table(const uint8_t *system_table, const uint8_t guid[16]);

uint64_t load_le64(const uint8_t *p);
uint32_t load_le32(const uint8_t *p);
