// Stopping PCI DMA before the exit from boot services.  Drivers of devices
// behind a bridge are disconnected (a VGA console stays, so that output
// keeps working), then every bridge stops forwarding bus-master cycles.

#include "handover/pci_dma.h"

#include "efi/pci_io.h"
#include "efi/efi.h"
#include "firmware/console.h"
#include "firmware/system.h"

namespace {

constexpr char msg_locate_failed[] = log_level_error "ERROR: Failed to locate PCI I/O handles\n";
constexpr char msg_write_failed[] = log_level_error "ERROR: Failed to disable PCI busmastering\n";

// False means the firmware could not deliver the value; both passes below then skip the device
// instead of acting on an unknown register.
bool read_config16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Works through the handle list by bus number. The result of each disconnect is dropped, so one
// driver that refuses does not keep the rest connected.
void disconnect_behind_bridges(EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = nullptr;
        if (efi_handle_protocol(handles[i], &pci) != EFI_SUCCESS || pci == nullptr)
            continue;
        UINTN segment = 0, bus = 0, device = 0, function = 0;
        // Bus 0 counts as not being behind a bridge, whatever the segment, so drivers there stay
        // connected.
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        UINT16 class_word = 0;
        // A device whose class cannot be read also keeps its driver, since it might be the VGA
        // console.
        if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        (void)efi_boot_services()->DisconnectController(handles[i], nullptr, nullptr);
    }
}

void stop_bridge_bus_masters(EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = nullptr;
        if (efi_handle_protocol(handles[i], &pci) != EFI_SUCCESS || pci == nullptr)
            continue;
        UINT16 class_word = 0;
        if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_P2P)
            continue;
        UINT16 command = 0;
        // A bridge with the bit already clear needs no write.
        if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0)
            continue;
        // Only the bus-master bit changes and the other command bits go back as read: 0x0007
        // becomes 0x0003.
        command &= UINT16(~PCI_COMMAND_BUS_MASTER);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
            efi_log_message(msg_write_failed);
    }
}

} // namespace

void efi_quiesce_pci_bus_masters()
{
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = efi_boot_services()->LocateHandleBuffer(
        ByProtocol, &efi_protocol_guid<EFI_PCI_IO_PROTOCOL>::value, nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        // What a failed search left in the buffer pointer is no buffer.
        efi_log_message(msg_locate_failed);
        return;
    }
    // Drivers are stopped first, while the bridges still pass their
    // devices' traffic.
    disconnect_behind_bridges(handles, count);
    stop_bridge_bus_masters(handles, count);
    efi_boot_services()->FreePool(handles);
}
