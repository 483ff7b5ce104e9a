// The measurement event-log table for the kernel.  The firmware's log lives
// in boot-services memory, so it is copied, up to and including its last
// entry, with the size of the events logged since it was handed out.

#include "handover/event_log.h"

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/system.h"

namespace {

constexpr char msg_alloc[] = log_level_error "ERROR: Unable to allocate memory for event log\n";

// More hash algorithms than any TPM offers; a header claiming more is not
// believed, and it bounds the digest walk.
constexpr UINT32 max_log_algorithms = 64;

constexpr UINT64 max_table_log_bytes = 0xFFFFFFFFull;

const TCG_PCR_EVENT *as_event(const UINT8 *p) { return reinterpret_cast<const TCG_PCR_EVENT *>(p); }

const TCG_EFI_SPEC_ID_EVENT *spec_id_of(const UINT8 *header)
{
    return reinterpret_cast<const TCG_EFI_SPEC_ID_EVENT *>(as_event(header)->Event);
}

// Digest size of an algorithm, from the first pair of the header's table
// that names it; false when the header does not list it.
bool digest_size_of(const TCG_EFI_SPEC_ID_EVENT *id_event, UINT16 algorithm, UINT16 *size)
{
    const UINT32 n = id_event->numberOfAlgorithms;
    for (UINT32 i = 0; i < n; i++) {
        if (id_event->digestSizes[i].algorithmId == algorithm) {
            *size = id_event->digestSizes[i].digestSize;
            return true;
        }
    }
    return false;
}

} // namespace

bool efi_spec_id_header_valid(const UINT8 *header)
{
    const TCG_PCR_EVENT *event = as_event(header);
    if (event->PCRIndex != 0 || event->EventType != EV_NO_ACTION)
        return false;
    for (UINT8 b : event->Digest)
        if (b != 0)
            return false;
    // Nothing is read past the header's own event data.
    const UINT64 event_bytes = event->EventSize;
    constexpr UINT64 fixed = offsetof(TCG_EFI_SPEC_ID_EVENT, digestSizes);
    if (event_bytes < fixed + sizeof(TCG_EFI_SPEC_ID_EVENT_ALGORITHM_SIZE))
        return false;
    const TCG_EFI_SPEC_ID_EVENT *id_event = spec_id_of(header);
    for (UINT32 i = 0; i < sizeof(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03); i++)
        if (id_event->signature[i] != TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03[i])
            return false;
    const UINT32 n = id_event->numberOfAlgorithms;
    if (n == 0 || n > max_log_algorithms)
        return false;
    return fixed + UINT64(n) * sizeof(TCG_EFI_SPEC_ID_EVENT_ALGORITHM_SIZE) <= event_bytes;
}

UINT32 efi_crypto_agile_entry_bytes(const UINT8 *event, const UINT8 *header)
{
    if (!efi_spec_id_header_valid(header))
        return 0;
    const TCG_EFI_SPEC_ID_EVENT *id_event = spec_id_of(header);
    const auto *head = reinterpret_cast<const TCG_PCR_EVENT2_HEAD *>(event);
    const UINT32 digests = head->DigestCount;
    if (digests != id_event->numberOfAlgorithms)
        return 0;

    // At most 64 digests of at most 2 + 65535 bytes: no wrap in 64 bits.
    UINT64 offset = offsetof(TCG_PCR_EVENT2_HEAD, Digests);
    for (UINT32 i = 0; i < digests; i++) {
        UINT16 algorithm;
        __builtin_memcpy(&algorithm, event + offset, sizeof(algorithm));
        UINT16 size;
        if (!digest_size_of(id_event, algorithm, &size))
            return 0;
        offset += sizeof(algorithm) + size;
    }

    UINT32 event_size;
    __builtin_memcpy(&event_size, event + offset, sizeof(event_size));
    if (head->EventType == 0 && event_size == 0)
        return 0;
    const UINT64 total = offset + sizeof(event_size) + event_size;
    return total > max_table_log_bytes ? 0 : UINT32(total);
}

bool efi_event_log_length(EFI_PHYSICAL_ADDRESS location, EFI_PHYSICAL_ADDRESS last_entry, UINT8 format,
                          UINT32 *bytes)
{
    if (last_entry == 0) {
        *bytes = 0;
        return true;
    }
    if (last_entry < location || last_entry - location > max_table_log_bytes)
        return false;
    const UINT64 start = last_entry - location;

    const auto *last = reinterpret_cast<const UINT8 *>(last_entry);
    UINT64 entry = 0;
    if (format == event_log_format_tcg_1_2)
        entry = offsetof(TCG_PCR_EVENT, Event) + UINT64(as_event(last)->EventSize);
    else
        entry = efi_crypto_agile_entry_bytes(last, reinterpret_cast<const UINT8 *>(location));

    // A last entry that would take the copy past 32 bits, or past the top of
    // memory, is left out as one that cannot be sized.
    if (entry > max_table_log_bytes - start || entry > ~UINT64(0) - last_entry)
        entry = 0;
    *bytes = UINT32(start + entry);
    return true;
}

UINT32 efi_final_events_bytes(const UINT8 *final_table, const UINT8 *header)
{
    const auto *table = reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(final_table);
    // The count is taken as a signed 32-bit number: 2^32 events are none.
    const INT32 count = static_cast<INT32>(UINT32(table->NumberOfEvents));
    if (count < 1)
        return 0;

    UINT64 total = 0;
    for (INT32 i = 0; i < count; i++) {
        const UINT32 entry = efi_crypto_agile_entry_bytes(table->Event + total, header);
        if (entry == 0 || entry > max_table_log_bytes - total)
            break;
        total += entry;
    }
    return UINT32(total);
}

void efi_publish_event_log()
{
    EFI_BOOT_SERVICES *bs = efi_boot_services();
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    UINT8 format = 0;
    const void *final_table = nullptr;

    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (efi_locate_protocol(&tcg2) == EFI_SUCCESS && tcg2 != nullptr) {
        if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated) ==
                EFI_SUCCESS &&
            location != 0) {
            format = event_log_format_crypto_agile;
            final_table = efi_lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            // A TPM without crypto-agile logging still keeps the SHA-1 log.
            if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated) !=
                EFI_SUCCESS)
                return;
            format = event_log_format_tcg_1_2;
        }
    } else {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (efi_locate_protocol(&cc) != EFI_SUCCESS || cc == nullptr)
            return;
        const EFI_STATUS status =
            cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
        final_table = efi_lookup_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
        if (status != EFI_SUCCESS)
            return;
        format = event_log_format_crypto_agile;
    }
    if (location == 0)
        return;

    UINT32 log_bytes = 0;
    if (!efi_event_log_length(location, last_entry, format, &log_bytes))
        return;

    const UINT64 block_bytes = UINT64(log_bytes) + event_log_handover_extra_bytes;
    void *block = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, block_bytes, &block) != EFI_SUCCESS || block == nullptr) {
        efi_log_message(msg_alloc);
        return;
    }

    UINT32 final_bytes = 0;
    if (format == event_log_format_crypto_agile && final_table != nullptr)
        final_bytes = efi_final_events_bytes(static_cast<const UINT8 *>(final_table),
                                             reinterpret_cast<const UINT8 *>(location));

    bs->SetMem(block, block_bytes, 0);
    auto *table = static_cast<event_log_handover *>(block);
    table->log_bytes = log_bytes;
    table->final_events_bytes = final_bytes;
    table->log_format = format;
    if (log_bytes != 0)
        bs->CopyMem(table->log_data, reinterpret_cast<const VOID *>(location), log_bytes);

    if (bs->InstallConfigurationTable(&EVENT_LOG_HANDOVER_TABLE_GUID, block) != EFI_SUCCESS)
        (void)bs->FreePool(block);
}
