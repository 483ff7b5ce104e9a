/*
 * Looks up the initrd table by GUID, reads base and size from it and hashes the bytes they
 * describe, so the whole range must be mapped and readable at its stated address.
 */
#include "initrd_probe.h"

#include "config_tables.h"
#include "report.h"

namespace {

// 5568E427-68FC-4F3D-AC74-CA555231CC68
constexpr uint8_t initrd_table_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

// The xor comes before the multiplication, as FNV-1a requires, and the product wraps at 64 bits.
// An empty range gives the starting value.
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
    const uint8_t *systab = find_system_table(state);
    if (systab == nullptr)
        return;
    const uint8_t *table = find_config_table(systab, initrd_table_guid);
    if (table == nullptr) {
        report_hex("initrd_base", 0);
        return;
    }
    const uint64_t base = load_le64(table);
    const uint64_t size = load_le64(table + 8);
    report_hex("initrd_base", base);
    report_hex("initrd_size", size);
    report_hex("initrd_fnv", fnv1a(reinterpret_cast<const uint8_t *>(base), size));
}
