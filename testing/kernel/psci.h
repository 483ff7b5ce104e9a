// Machine power-off through PSCI.
#pragma once

#include <stdint.h>

extern "C" int64_t psci_call_hvc(uint64_t function);
extern "C" int64_t psci_call_smc(uint64_t function);

// SYSTEM_OFF through the conduit that the exception level allows; returns
// only when every conduit refused.
void psci_system_off(uint64_t current_el);
