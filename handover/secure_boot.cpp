// Secure Boot state from the firmware's variables.

#include "handover/secure_boot.h"

// Does not read the variables yet: undetermined, which callers treat as on.
secure_boot_state efi_query_secure_boot() { return secure_boot_unknown; }
