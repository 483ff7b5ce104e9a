// Stopping PCI bus masters before the kernel takes over memory.
#pragma once

// Reports its own failures; the exit goes on whatever happens.
void efi_quiesce_pci_bus_masters();
