#include "event_log_probe.h"

#include "config_tables.h"
#include "report.h"

namespace {

// B7799CB0-ECA2-4943-9667-1FAE07B747FA
constexpr uint8_t event_log_table_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                              0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
// The tag of the load options' event, as it lies in the event data.
constexpr uint32_t load_options_tag = 0x8F3B22ED;
// The table: log bytes (u32), final-event bytes (u32), format (u8), log.
constexpr size_t log_offset = 9;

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
    uint64_t tagged = 0;
    for (uint32_t i = 0; i + 4 <= bytes; i++) {
        if (load_le32(table + log_offset + i) == load_options_tag)
            tagged++;
    }
    report_dec("evlog_options", tagged);
}
