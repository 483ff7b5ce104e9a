#include "event_log_probe.h"

#include "config_tables.h"
#include "report.h"

namespace {

// B7799CB0-ECA2-4943-9667-1FAE07B747FA
constexpr uint8_t event_log_table_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                              0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
// The tag of the load options' event, as it lies in the event data.
constexpr uint32_t load_options_tag = 0x8F3B22ED;
constexpr uint32_t initrd_tag = 0x8F3B22EC;
// The table: log bytes (u32), final-event bytes (u32), format (u8), log.
constexpr size_t log_offset = 9;

uint16_t load_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

uint64_t count_tag(const uint8_t *log, uint32_t bytes, uint32_t tag)
{
    uint64_t n = 0;
    for (uint32_t i = 0; i + 4 <= bytes; i++)
        if (load_le32(log + i) == tag)
            n++;
    return n;
}

// Steps over the Spec ID header, then over each crypto-agile entry with the
// digest sizes the header lists; stops at the first entry that would not
// fit in the copy or that names an algorithm the header lacks.
uint64_t walk_crypto_agile(const uint8_t *log, uint32_t bytes)
{
    if (bytes < 60)
        return 0;
    const uint32_t algorithms = load_le32(log + 56);
    uint64_t at = 32 + uint64_t(load_le32(log + 28));
    if (algorithms == 0 || algorithms > 64 || 60 + 4ull * algorithms > at || at > bytes)
        return 0;
    while (at + 12 <= bytes) {
        const uint8_t *e = log + at;
        if (load_le32(e + 8) != algorithms)
            break;
        uint64_t off = 12;
        bool known = true;
        for (uint32_t d = 0; d < algorithms && known; d++) {
            if (at + off + 2 > bytes)
                return at;
            const uint16_t id = load_le16(e + off);
            known = false;
            for (uint32_t k = 0; k < algorithms; k++) {
                if (load_le16(log + 60 + 4 * k) == id) {
                    off += 2 + load_le16(log + 62 + 4 * k);
                    known = true;
                    break;
                }
            }
        }
        if (!known || at + off + 4 > bytes)
            break;
        const uint64_t next = at + off + 4 + load_le32(e + off);
        if (next > bytes)
            break;
        at = next;
    }
    return at;
}

} // namespace

void probe_event_log(const boot_state &state)
{
    const uint8_t *systab = find_system_table(state);
    if (systab == nullptr)
        return;
    const uint8_t *table = find_config_table(systab, event_log_table_guid);
    if (table == nullptr) {
        report_hex("evlog_bytes", 0);
        return;
    }
    const uint32_t bytes = load_le32(table);
    report_hex("evlog_bytes", bytes);
    report_hex("evlog_final", load_le32(table + 4));
    report_dec("evlog_format", table[8]);
    const uint8_t *log = table + log_offset;
    report_dec("evlog_options", count_tag(log, bytes, load_options_tag));
    report_dec("evlog_initrd", count_tag(log, bytes, initrd_tag));
    if (table[8] == 2)
        report_hex("evlog_walk", walk_crypto_agile(log, bytes));
}
