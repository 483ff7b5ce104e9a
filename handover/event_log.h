// The measurement event log, copied into a table the kernel can read after
// boot services are gone.
#pragma once

#include "efi/types.h"

// B7799CB0-ECA2-4943-9667-1FAE07B747FA
constexpr EFI_GUID EVENT_LOG_HANDOVER_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table as the kernel reads it: packed, little-endian, the firmware's log
// from offset 9, three zero bytes after it.
struct event_log_handover {
    UINT32 log_bytes;
    UINT32 final_events_bytes; // crypto-agile logs only, else 0
    UINT8 log_format;          // event_log_format_*
    UINT8 log_data[];
} __attribute__((packed));
static_assert(offsetof(event_log_handover, log_bytes) == 0);
static_assert(offsetof(event_log_handover, final_events_bytes) == 4);
static_assert(offsetof(event_log_handover, log_format) == 8);
static_assert(offsetof(event_log_handover, log_data) == 9);

// The block is this much longer than the log.
constexpr UINT32 event_log_handover_extra_bytes = 12;

constexpr UINT8 event_log_format_tcg_1_2 = 1;     // SHA-1 events
constexpr UINT8 event_log_format_crypto_agile = 2; // Spec ID header, then events with several digests

// Sizing of a log read where the firmware keeps it.  All sizes come from the
// firmware and are checked: none wraps, and nothing is read past what the
// records themselves declare.

// The first entry of a crypto-agile log is a usable Spec ID header.
bool efi_spec_id_header_valid(const UINT8 *header);

// Bytes of the crypto-agile entry at event, its digests described by the
// log's header; 0 when the entry cannot be sized (header invalid, digests
// that the header does not list, an empty entry, a size beyond 32 bits).
UINT32 efi_crypto_agile_entry_bytes(const UINT8 *event, const UINT8 *header);

// Bytes from the log's start to the end of its last entry (0 for an empty
// log, last_entry 0).  A last entry that cannot be sized is left out.  False
// when the log cannot be copied at all: a last entry before the start, or a
// length beyond 32 bits.
bool efi_event_log_length(EFI_PHYSICAL_ADDRESS location, EFI_PHYSICAL_ADDRESS last_entry, UINT8 format,
                          UINT32 *bytes);

// Summed sizes of a final-events table's entries, up to its first entry that
// cannot be sized; header is the main log's first entry.
UINT32 efi_final_events_bytes(const UINT8 *final_table, const UINT8 *header);

// Best effort: a missing protocol or log, or a failure, leaves no table.
void efi_publish_event_log();
