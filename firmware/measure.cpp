#include "firmware/measure.h"

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "firmware/console.h"
#include "firmware/system.h"

constexpr UINT32 measure_pcr = 9;

constexpr measure_event_desc measure_event_table[2] = {
    {measure_pcr, 0x8F3B22EC, sizeof("Tavro initrd"), "Tavro initrd"},
    {measure_pcr, 0x8F3B22ED, sizeof("LOADED_IMAGE::LoadOptions"), "LOADED_IMAGE::LoadOptions"},
};
// sizeof includes the NUL, so 12 characters make 13; changing a text changes the bytes in the
// event.
static_assert(measure_event_table[measure_event_initrd].tag_data_size == 13);
static_assert(measure_event_table[measure_event_load_options].tag_data_size == 26);

namespace {

constexpr char msg_measure_failed[] = log_level_warning "WARNING: Failed to measure data for event %d: 0x%lx\n";

// The event data of an EV_EVENT_TAG event.
struct tagged_event_head {
    UINT32 tagged_event_id;
    UINT32 tagged_event_data_size;
} __attribute__((packed));

constexpr UINT32 event_header_bytes = 14;
constexpr UINT32 event_fixed_bytes = sizeof(EFI_TCG2_EVENT) + sizeof(tagged_event_head);
// 4 bytes of Size, 14 of header and 8 of tag head; the tag text starts right behind them.
static_assert(event_fixed_bytes == 26);
// One record layout serves both protocols.
static_assert(sizeof(EFI_CC_EVENT) == sizeof(EFI_TCG2_EVENT));
// Lets the mapped register index be stored through PCRIndex below, whichever protocol takes the
// record.
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == offsetof(EFI_TCG2_EVENT, Header.PCRIndex));

} // namespace

EFI_STATUS efi_measure_blob(const void *data, UINT64 size, UINT32 event_index)
{
    // An index beyond the table names no event; refuse it rather than read past the table.
    if (event_index >= sizeof(measure_event_table) / sizeof(measure_event_table[0]))
        return EFI_INVALID_PARAMETER;

    const measure_event_desc &desc = measure_event_table[event_index];
    const UINT32 record_bytes = event_fixed_bytes + desc.tag_data_size;

    EFI_TCG2_EVENT_HEADER header = {event_header_bytes, 1, desc.pcr_number, EV_EVENT_TAG};

    // Which protocol is there: a lookup gives NULL unless it succeeded.
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    (void)efi_locate_protocol(&tcg2);
    if (!tcg2) {
        (void)efi_locate_protocol(&cc);
        if (!cc)
            return EFI_UNSUPPORTED;
    }

    EFI_STATUS status = EFI_SUCCESS;
    efi_pool_guard<> record;
    if (cc) {
        EFI_CC_MR_INDEX mr_index = 0;
        status = cc->MapPcrToMrIndex(cc, desc.pcr_number, &mr_index);
        header.PCRIndex = mr_index;
    }
    if (!EFI_ERROR(status))
        status = record.take(efi_boot_services()->AllocatePool(EfiLoaderData, record_bytes, record.out()));

    if (!EFI_ERROR(status)) {
        auto *event = static_cast<EFI_TCG2_EVENT *>(record.get());
        event->Size = record_bytes;
        event->Header = header;
        tagged_event_head tag = {desc.tag_id, desc.tag_data_size};
        auto *bytes = static_cast<UINT8 *>(record.get());
        const auto *tag_bytes = reinterpret_cast<const UINT8 *>(&tag);
        for (UINT32 i = 0; i < sizeof(tag); i++)
            bytes[sizeof(EFI_TCG2_EVENT) + i] = tag_bytes[i];
        for (UINT32 i = 0; i < desc.tag_data_size; i++)
            bytes[event_fixed_bytes + i] = static_cast<UINT8>(desc.tag_data[i]);

        const auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(data));
        if (tcg2)
            status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
        else
            status = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT *>(event));
        if (!EFI_ERROR(status))
            return EFI_SUCCESS;
    }

    efi_log_message(msg_measure_failed, static_cast<int>(event_index), status);
    return status;
}
