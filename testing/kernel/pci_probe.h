// Report field pci: every PCI function the kernel finds through the ECAM
// window of the tree's generic host bridge, as BB:DD.F/class/command (class
// word at 0x0A and command register at 0x04, in hex), ';'-separated.
// Buses whose window the firmware left unmapped are skipped.
#pragma once

#include "boot_state.h"

void probe_pci(const boot_state &state);
