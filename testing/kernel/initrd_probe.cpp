#include "initrd_probe.h"

#include "report.h"

extern "C" {
#include <libfdt.h>
}

namespace {

// The initrd table's GUID, 5568E427-68FC-4F3D-AC74-CA555231CC68, in the
// byte order of a configuration-table entry.
constexpr uint8_t initrd_table_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr size_t systab_entries = 0x68;  // NumberOfTableEntries
constexpr size_t systab_tables = 0x70;   // ConfigurationTable
constexpr size_t config_entry_bytes = 24; // GUID, VendorTable

uint64_t load64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

bool same_guid(const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 16; i++) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

uint64_t fnv1a(const uint8_t *p, uint64_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

} // namespace

void probe_initrd(const boot_state &state)
{
    const void *fdt = reinterpret_cast<const void *>(state.x0);
    if (state.x0 == 0 || fdt_check_header(fdt) != 0)
        return;
    const int chosen = fdt_path_offset(fdt, "/chosen");
    int len = 0;
    const auto *prop = static_cast<const uint8_t *>(
        chosen < 0 ? nullptr : fdt_getprop(fdt, chosen, "tavro,uefi-system-table", &len));
    if (prop == nullptr || len != 8)
        return;
    uint64_t systab = 0;
    for (int i = 0; i < 8; i++)
        systab = systab << 8 | prop[i];
    if (systab == 0)
        return;
    // The table list as the firmware left it: a physical address, unless a
    // virtual map was set (then the probe leaves the initrd alone).
    const auto *st = reinterpret_cast<const uint8_t *>(systab);
    const auto *entries = reinterpret_cast<const uint8_t *>(load64(st + systab_tables));
    const uint64_t count = load64(st + systab_entries);
    const uint8_t *table = nullptr;
    for (uint64_t i = 0; entries != nullptr && i < count && i < 1024; i++) {
        const uint8_t *e = entries + i * config_entry_bytes;
        if (same_guid(e, initrd_table_guid)) {
            table = reinterpret_cast<const uint8_t *>(load64(e + 16));
            break;
        }
    }
    if (table == nullptr) {
        report_hex("initrd_base", 0);
        return;
    }
    const uint64_t base = load64(table);
    const uint64_t size = load64(table + 8);
    report_hex("initrd_base", base);
    report_hex("initrd_size", size);
    report_hex("initrd_fnv", fnv1a(reinterpret_cast<const uint8_t *>(base), size));
}
