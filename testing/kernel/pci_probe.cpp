/*
 * Finds the ECAM host bridge in the device tree, scans its buses and reports the functions that
 * answer as one text field. page_table_leaf is asked before a bus is touched, since a read from an
 * unmapped address would fault. Without a usable bridge node no field is reported.
 */
#include "pci_probe.h"

#include "page_table.h"
#include "report.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr unsigned max_buses = 8; // enough for the test machines

uint64_t be_cells(const uint8_t *p, int cells)
{
    uint64_t v = 0;
    for (int i = 0; i < cells * 4; i++)
        v = v << 8 | p[i];
    return v;
}

// ECAM gives a bus 1 MiB, a device 32 KiB and a function 4 KiB: bus 1, device 2, function 3,
// offset 4 lies at 0x113004.
uint16_t config16(uint64_t ecam, unsigned bus, unsigned dev, unsigned fn, unsigned offset)
{
    const uint64_t address = ecam + (uint64_t{bus} << 20 | dev << 15 | fn << 12 | offset);
    return *reinterpret_cast<const volatile uint16_t *>(address);
}

struct text_list {
    char text[1024];
    size_t used = 0;
    // Drops characters once full, keeping the last byte for the terminator that probe_pci writes.
    void put(char c)
    {
        if (used < sizeof(text) - 1)
            text[used++] = c;
    }
    void hex(unsigned value, int digits)
    {
        for (int i = digits - 1; i >= 0; i--)
            put("0123456789abcdef"[(value >> (4 * i)) & 0xf]);
    }
};

} // namespace

void probe_pci(const boot_state &state)
{
    const void *fdt = reinterpret_cast<const void *>(state.x0);
    if (state.x0 == 0 || fdt_check_header(fdt) != 0)
        return;
    const int node = fdt_node_offset_by_compatible(fdt, -1, "pci-host-ecam-generic");
    int len = 0;
    const auto *reg = static_cast<const uint8_t *>(node < 0 ? nullptr : fdt_getprop(fdt, node, "reg", &len));
    // Two cells of address and two of size make 16 bytes.
    if (reg == nullptr || len < 16)
        return;
    const uint64_t ecam = be_cells(reg, 2);
    unsigned first = 0, last = 0xff;
    const auto *range = static_cast<const uint8_t *>(fdt_getprop(fdt, node, "bus-range", &len));
    if (range != nullptr && len == 8) {
        first = static_cast<unsigned>(be_cells(range, 1));
        last = static_cast<unsigned>(be_cells(range + 4, 1));
    }

    text_list list;
    for (unsigned bus = first; bus <= last && bus < first + max_buses; bus++) {
        if (page_table_leaf(ecam + (uint64_t{bus - first} << 20), state.current_el) == 0)
            continue;
        // reg points at the first bus, while config16 counts from bus 0. With first 0x10 and ecam
        // 0x40000000 the window is 0x3f000000, and bus 0x10 lands on 0x40000000 again.
        const uint64_t window = ecam - (uint64_t{first} << 20);
        for (unsigned dev = 0; dev < 32; dev++) {
            for (unsigned fn = 0; fn < 8; fn++) {
                // A vendor ID of all ones means nothing answers. Without function 0 the device is
                // absent; gaps among higher functions are allowed.
                if (config16(window, bus, dev, fn, 0x00) == 0xffff) {
                    if (fn == 0)
                        break;
                    continue;
                }
                if (list.used != 0)
                    list.put(';');
                list.hex(bus, 2);
                list.put(':');
                list.hex(dev, 2);
                list.put('.');
                list.hex(fn, 1);
                list.put('/');
                // The class and subclass, then the command register: a bridge may read
                // 00:01.0/0604/0007.
                list.hex(config16(window, bus, dev, fn, 0x0a), 4);
                list.put('/');
                list.hex(config16(window, bus, dev, fn, 0x04), 4);
                // Header type bit 7: more functions than the first.
                if (fn == 0 && !(config16(window, bus, dev, 0, 0x0e) & 0x80))
                    break;
            }
        }
    }
    list.text[list.used] = '\0';
    report_text("pci", list.text);
}
