#include "psci.h"

namespace {
constexpr uint64_t psci_system_off_id = 0x84000008;
}

void psci_system_off(uint64_t current_el)
{
    // At EL2 an HVC would only trap to ourselves: PSCI is behind SMC there.
    // At EL1 (QEMU's virt with the firmware at EL1) it is HVC; should that
    // come back, try SMC as well.
    if (((current_el >> 2) & 3) < 2)
        (void)psci_call_hvc(psci_system_off_id);
    (void)psci_call_smc(psci_system_off_id);
}
