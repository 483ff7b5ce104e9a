/*
 * Locates a firmware table in two steps: the device tree at x0 gives the system table's address,
 * then the system table gives an array of GUID and pointer pairs that is searched in order. Both
 * steps answer nullptr on failure, and the second accepts the first's nullptr. The addresses found
 * are used as they stand, so they must be mapped at those values.
 */
#include "config_tables.h"

extern "C" {
#include <libfdt.h>
}

namespace {
constexpr size_t systab_entries = 0x68;   // NumberOfTableEntries
constexpr size_t systab_tables = 0x70;    // ConfigurationTable
constexpr size_t config_entry_bytes = 24; // GUID, VendorTable
} // namespace

uint64_t load_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

uint32_t load_le32(const uint8_t *p)
{
    // The top byte is widened to unsigned first: as a promoted int, 0x80 or more shifted by 24
    // would reach the sign bit.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t *find_system_table(const boot_state &state)
{
    const void *fdt = reinterpret_cast<const void *>(state.x0);
    if (state.x0 == 0 || fdt_check_header(fdt) != 0)
        return nullptr;
    const int chosen = fdt_path_offset(fdt, "/chosen");
    int len = 0;
    const auto *prop = static_cast<const uint8_t *>(
        chosen < 0 ? nullptr : fdt_getprop(fdt, chosen, "tavro,uefi-system-table", &len));
    if (prop == nullptr || len != 8)
        return nullptr;
    // Device-tree numbers are big-endian, so load_le64 would give the bytes reversed here.
    uint64_t systab = 0;
    for (int i = 0; i < 8; i++)
        systab = systab << 8 | prop[i];
    return reinterpret_cast<const uint8_t *>(systab);
}

const uint8_t *find_config_table(const uint8_t *system_table, const uint8_t guid[16])
{
    if (system_table == nullptr)
        return nullptr;
    const auto *entries = reinterpret_cast<const uint8_t *>(load_le64(system_table + systab_tables));
    const uint64_t count = load_le64(system_table + systab_entries);
    // The limit of 1024 ends the search even if the count in memory is absurd.
    for (uint64_t i = 0; entries != nullptr && i < count && i < 1024; i++) {
        const uint8_t *e = entries + i * config_entry_bytes;
        bool same = true;
        for (int b = 0; b < 16 && same; b++)
            same = e[b] == guid[b];
        if (same)
            return reinterpret_cast<const uint8_t *>(load_le64(e + 16));
    }
    return nullptr;
}
