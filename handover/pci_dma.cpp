// Stopping PCI DMA before the exit from boot services.

#include "handover/pci_dma.h"

// Does not touch any PCI device yet.
void efi_quiesce_pci_bus_masters() {}
