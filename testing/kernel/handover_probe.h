// Report fields on what the boot stub handed over through the device tree.
#pragma once

#include "boot_state.h"

void probe_handover(const boot_state &state);
