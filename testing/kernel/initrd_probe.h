// Report fields on the initrd the stub published: initrd_base, initrd_size
// and initrd_fnv (FNV-1a, 64 bits, over its bytes); initrd_base=0x0 when no
// initrd table is installed.
#pragma once

#include "boot_state.h"

void probe_initrd(const boot_state &state);
