// PCI DMA shutdown: which devices lose their drivers, which bridges lose
// bus mastering, and what is reported.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/pci_io.h"
#include "entry/options.h"
#include "handover/pci_dma.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// One PCI function: its location and the two configuration words used.
struct fake_pci_function {
    // Must stay the first member: of() turns the protocol pointer the firmware hands back into the
    // whole object. The braces null the function pointers, so a call to one the constructor does
    // not fill would go through null.
    EFI_PCI_IO_PROTOCOL protocol{};
    UINTN bus = 0;
    UINT16 class_word = 0;
    UINT16 command = 0x0007; // I/O, memory, bus master
    // The four status fields let a test fail one callback or one register at a time. read_status
    // fails reads at every offset, while command_read_status touches only the command register, so
    // the class word can still be read.
    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;
    EFI_STATUS command_read_status = EFI_SUCCESS; // fails leaving all ones behind
    EFI_STATUS write_status = EFI_SUCCESS;
    // Offset and value of each write in call order, refused ones included.
    std::vector<std::pair<UINT32, UINT16>> writes;

    fake_pci_function(UINTN bus, UINT16 class_word) : bus(bus), class_word(class_word)
    {
        protocol.GetLocation = get_location;
        protocol.Pci.Read = read;
        protocol.Pci.Write = write;
    }
    static fake_pci_function *of(EFI_PCI_IO_PROTOCOL *p) { return reinterpret_cast<fake_pci_function *>(p); }

    // Only the bus number varies. Segment 1 and device 3 are deliberately nonzero, so code that
    // tested either of them instead of the bus would disconnect functions on bus 0 and fail the
    // tests.
    static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                          UINTN *function)
    {
        fake_pci_function *f = of(self);
        if (f->location_status != EFI_SUCCESS)
            return f->location_status;
        *segment = 1;
        *bus = f->bus;
        *device = 3;
        *function = 0;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                  UINTN count, VOID *buffer)
    {
        fake_pci_function *f = of(self);
        EXPECT_EQ(width, EfiPciIoWidthUint16);
        EXPECT_EQ(count, 1u);
        // Returns before the buffer is touched, so the caller's variable keeps whatever it held.
        if (f->read_status != EFI_SUCCESS)
            return f->read_status;
        UINT16 *out = static_cast<UINT16 *>(buffer);
        if (offset == PCI_COMMAND_OFFSET && f->command_read_status != EFI_SUCCESS) {
            *out = 0xFFFF;
            return f->command_read_status;
        }
        if (offset == PCI_CLASS_WORD_OFFSET)
            *out = f->class_word;
        else if (offset == PCI_COMMAND_OFFSET)
            *out = f->command;
        else
            ADD_FAILURE() << "read of offset " << offset;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID *buffer)
    {
        fake_pci_function *f = of(self);
        EXPECT_EQ(width, EfiPciIoWidthUint16);
        EXPECT_EQ(count, 1u);
        UINT16 value = *static_cast<UINT16 *>(buffer);
        // Recorded before the status check, so a refused write still counts as an attempt, while
        // command below changes only when the write succeeds.
        f->writes.push_back({offset, value});
        if (f->write_status != EFI_SUCCESS)
            return f->write_status;
        if (offset == PCI_COMMAND_OFFSET)
            f->command = value;
        return EFI_SUCCESS;
    }
};
static_assert(offsetof(fake_pci_function, protocol) == 0);

constexpr UINT16 network = 0x0200;
constexpr UINT16 display_other = 0x0380;

struct PciDmaShutdown : FirmwareTest {
    // Held by pointer because the firmware keeps the address of each protocol and the tests keep
    // references from add(); both must survive the vector growing.
    std::vector<std::unique_ptr<fake_pci_function>> functions;
    // Parallel to functions: handles[i] belongs to functions[i], and i is the order of the add()
    // calls.
    std::vector<EFI_HANDLE> handles;

    fake_pci_function &add(UINTN bus, UINT16 class_word)
    {
        functions.push_back(std::make_unique<fake_pci_function>(bus, class_word));
        handles.push_back(fw.install_protocol(nullptr, &functions.back()->protocol));
        return *functions.back();
    }
    // Asked for, whether or not the firmware managed it: every driver of
    // the device, no child.
    bool disconnected(size_t i) const
    {
        // The first call for this handle decides. A call that names a driver or a child in its
        // second or third argument yields false, not a partial match.
        for (const auto &c : fw.calls("DisconnectController"))
            if (c.args.size() == 3 && c.args[0] == UINT64(handles[i]))
                return c.args[1] == 0 && c.args[2] == 0;
        return false;
    }
};

// The numbers beside the add() calls are the indexes given to disconnected(). Function 3 shares
// its bus with the VGA device but has class 0x0380, which shows that the exception depends on the
// whole class word and not on the display base class.
TEST_F(PciDmaShutdown, DisconnectsDevicesOffBusZeroExceptVga)
{
    add(3, network);       // 0
    add(0, network);       // 1
    add(1, PCI_CLASS_DISPLAY_VGA); // 2
    add(1, display_other); // 3
    add(0, PCI_CLASS_DISPLAY_VGA); // 4

    efi_quiesce_pci_bus_masters();

    EXPECT_TRUE(disconnected(0));
    EXPECT_FALSE(disconnected(1));
    EXPECT_FALSE(disconnected(2));
    EXPECT_TRUE(disconnected(3));
    EXPECT_FALSE(disconnected(4));
    // The total catches stray calls that disconnected() cannot see, such as a second disconnect of
    // the same handle.
    EXPECT_EQ(fw.count("DisconnectController"), 2u);
    // Devices that are not bridges keep their command register.
    for (const auto &f : functions)
        EXPECT_TRUE(f->writes.empty());
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

// The bridges start at 0x0007. Clearing the bus master bit, 0x0004, leaves 0x0003, so I/O and
// memory decoding stay on. The bridge on bus 2 gets both treatments: its drivers are disconnected
// and its bit is cleared.
TEST_F(PciDmaShutdown, BridgesLoseBusMasteringOnly)
{
    fake_pci_function &root = add(0, PCI_CLASS_BRIDGE_P2P);
    fake_pci_function &deep = add(2, PCI_CLASS_BRIDGE_P2P);
    fake_pci_function &idle = add(0, PCI_CLASS_BRIDGE_P2P);
    idle.command = 0x0003;

    efi_quiesce_pci_bus_masters();

    EXPECT_FALSE(disconnected(0));
    EXPECT_TRUE(disconnected(1));
    ASSERT_EQ(root.writes.size(), 1u);
    EXPECT_EQ(root.writes[0].first, PCI_COMMAND_OFFSET);
    EXPECT_EQ(root.writes[0].second, 0x0003); // the other bits as read
    ASSERT_EQ(deep.writes.size(), 1u);
    EXPECT_EQ(deep.command, 0x0003);
    EXPECT_TRUE(idle.writes.empty()); // already clear: no write
    EXPECT_EQ(fw.output(), "");
}

// The bridge is added first, so a single pass in that order would write its register before
// reaching the network device. Only a complete disconnect pass followed by a bridge pass satisfies
// the test.
TEST_F(PciDmaShutdown, AllDisconnectsComeBeforeAnyBridgeWrite)
{
    fake_pci_function &bridge = add(0, PCI_CLASS_BRIDGE_P2P);
    add(4, network);
    bool written_before_disconnect = false;
    // Runs during each disconnect and looks at the bridge's write log at that moment. The flag
    // only ever goes from false to true, so one early write is enough to fail.
    fw.on_call("DisconnectController", [&](fake_firmware &, const fake_firmware::call &) {
        written_before_disconnect |= !bridge.writes.empty();
    });

    efi_quiesce_pci_bus_masters();

    EXPECT_EQ(fw.count("DisconnectController"), 1u);
    EXPECT_EQ(bridge.writes.size(), 1u);
    EXPECT_FALSE(written_before_disconnect);
}

// The failing bridge is added ahead of the good one, so the second is cleared only if the loop
// carries on after the error. The exact text comparison also means the message is printed once.
TEST_F(PciDmaShutdown, FailedBridgeWriteIsReportedAndTheRestGoOn)
{
    fake_pci_function &stuck = add(0, PCI_CLASS_BRIDGE_P2P);
    stuck.write_status = EFI_DEVICE_ERROR;
    fake_pci_function &next = add(0, PCI_CLASS_BRIDGE_P2P);

    efi_quiesce_pci_bus_masters();

    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_EQ(next.command, 0x0003);
}

// Each handle fails at a different step: location, class read, none, protocol lookup. All sit off
// bus 0, so each would be disconnected if its failure were ignored.
TEST_F(PciDmaShutdown, SilentFailuresMoveOnToTheNextHandle)
{
    fake_pci_function &no_location = add(5, network);
    no_location.location_status = EFI_DEVICE_ERROR;
    fake_pci_function &unreadable = add(5, PCI_CLASS_BRIDGE_P2P);
    unreadable.read_status = EFI_DEVICE_ERROR;
    add(6, network); // 2: still handled
    fake_pci_function &hidden = add(7, PCI_CLASS_BRIDGE_P2P);
    EFI_HANDLE hidden_handle = handles[3];
    // Fails the lookup for this one handle only; the others must still get their protocol for the
    // rest of the test to mean anything.
    fw.fail_if("HandleProtocol", EFI_DEVICE_ERROR,
               [=](const fake_firmware::call &c) { return !c.args.empty() && c.args[0] == UINT64(hidden_handle); });
    // Applies to every disconnect. The call is still logged, which is why disconnected(2) can be
    // true although the firmware refused it.
    fw.fail("DisconnectController", EFI_DEVICE_ERROR);

    efi_quiesce_pci_bus_masters();

    EXPECT_FALSE(disconnected(0));
    EXPECT_FALSE(disconnected(1));
    EXPECT_TRUE(disconnected(2)); // its failure is not looked at
    EXPECT_FALSE(disconnected(3));
    EXPECT_TRUE(unreadable.writes.empty());
    EXPECT_TRUE(hidden.writes.empty());
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PciDmaShutdown, NoPciHandlesIsReported)
{
    efi_quiesce_pci_bus_masters();
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.count("DisconnectController"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

// A device is present, so the message comes from the failed search and not from an empty result.
// Both cases print the same text.
TEST_F(PciDmaShutdown, FailedSearchIsReported)
{
    add(3, network);
    fw.fail("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
    efi_quiesce_pci_bus_masters();
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.count("DisconnectController"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

// The class word still reads as a bridge, so the code does get as far as the command register. Its
// failed read must prevent the write, yet not stop the next bridge or print anything.
TEST_F(PciDmaShutdown, UnreadableCommandRegisterIsLeftAlone)
{
    fake_pci_function &bridge = add(0, PCI_CLASS_BRIDGE_P2P);
    bridge.command_read_status = EFI_DEVICE_ERROR;
    fake_pci_function &next = add(0, PCI_CLASS_BRIDGE_P2P);

    efi_quiesce_pci_bus_masters();

    EXPECT_TRUE(bridge.writes.empty());
    EXPECT_EQ(next.command, 0x0003);
    EXPECT_EQ(fw.output(), "");
}

// Each message is checked on both sides of its limit: hidden at threshold 3, shown at 4. Every row
// builds its own firmware, so output from one row cannot reach the next.
TEST(PciDmaShutdownMessages, ShowJustAboveTheirLevel)
{
    struct row {
        const char *what;
        bool stuck_bridge; // else no PCI handle at all
        int32_t threshold;
        const char *message;
    };
    const row rows[] = {
        {"no handles, quiet", false, 3, ""},
        {"no handles", false, 4, "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n"},
        {"write refused, quiet", true, 3, ""},
        {"write refused", true, 4, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_firmware fresh;
        std::vector<std::unique_ptr<fake_pci_function>> owned;
        if (r.stuck_bridge) {
            owned.push_back(std::make_unique<fake_pci_function>(0, PCI_CLASS_BRIDGE_P2P));
            owned.back()->write_status = EFI_DEVICE_ERROR;
            fresh.install_protocol(nullptr, &owned.back()->protocol);
        }
        efi_reset_boot_options();
        // Set after the reset, so that the row's value is the one in force during the call.
        log_threshold = r.threshold;
        efi_quiesce_pci_bus_masters();
        EXPECT_EQ(fresh.output(), r.message);
    }
    // The options are globals that outlive this test, so they are put back for whichever test runs
    // next.
    efi_reset_boot_options();
}

TEST_F(PciDmaShutdown, BufferPointerOfAFailedSearchIsNeitherUsedNorFreed)
{
    add(3, network);
    // The failed search leaves poison in the count and the buffer pointer.
    ASSERT_TRUE(fw.poison_failed_outputs());
    fw.fail("LocateHandleBuffer", EFI_DEVICE_ERROR);
    efi_quiesce_pci_bus_masters();
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.count("HandleProtocol"), 0u);
    EXPECT_EQ(fw.count("FreePool"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

} // namespace
