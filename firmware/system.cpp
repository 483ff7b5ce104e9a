#include "firmware/system.h"

EFI_SYSTEM_TABLE *fw_system_table;
UINT8 fw_exit_started;
