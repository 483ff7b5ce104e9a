/*
 * Finds the display table by its GUID and reports its fields, each read at a fixed byte offset in
 * little-endian order. Without a system table nothing is reported; without a display table only a
 * zero address is.
 */
#include "display_probe.h"

#include "config_tables.h"
#include "report.h"

namespace {

// E03FC20A-85DC-406E-B90E-4AB502371D95
constexpr uint8_t display_table_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                            0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

// The table's bytes that no field owns.
constexpr uint8_t unowned[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17,
                               32, 33, 34, 35, 46, 47, 48, 49, 52, 53, 62, 63};

uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

} // namespace

void probe_display(const boot_state &state)
{
    const uint8_t *systab = find_system_table(state);
    if (systab == nullptr)
        return;
    const uint8_t *table = find_config_table(systab, display_table_guid);
    report_hex("display", reinterpret_cast<uint64_t>(table));
    if (table == nullptr)
        return;
    report_hex("display_kind", table[15]);
    report_dec("display_width", load_le16(table + 18));
    report_dec("display_height", load_le16(table + 20));
    report_dec("display_bpp", load_le16(table + 22));
    report_dec("display_line", load_le16(table + 36));
    // The base lies in two halves, low at 24 and high at 58: 0x80000000 and 0x1 give 0x180000000.
    report_hex("display_fb", load_le32(table + 24) | uint64_t(load_le32(table + 58)) << 32);
    report_dec("display_fb_bytes", load_le32(table + 28));
    // Folded in table order, so the byte at 38 ends up topmost and the one at 45 lowest.
    uint64_t colours = 0;
    for (int i = 38; i < 46; i++)
        colours = colours << 8 | table[i];
    report_hex("display_colours", colours);
    report_dec("display_pages", load_le16(table + 50));
    report_hex("display_caps", load_le32(table + 54));
    // The unowned list has to match the offsets read above: an owned byte listed there would make
    // display_zero false for a good table.
    bool zero = true;
    for (uint8_t at : unowned)
        zero = zero && table[at] == 0;
    report_bool("display_zero", zero);
}
