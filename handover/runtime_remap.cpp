// The runtime virtual-map decision.  Moving the runtime services is skipped
// by default: only the few machines whose firmware misbehaves without it
// keep the SetVirtualAddressMap step.

#include "handover/runtime_remap.h"

#include "efi/smbios.h"
#include "entry/options.h"
#include "firmware/console.h"
#include "firmware/system.h"
#include "lib/string.h"

namespace {

// The mask drops bits 4 to 15 before the comparison, so an ID of 0x0A16ABC1 becomes 0x0A160001 and
// matches the first value.
constexpr UINT32 processor_id_mask = 0xFFFF000F;
constexpr UINT32 processor_id_first = 0x0A160001;
constexpr UINT32 processor_id_second = 0x0A160002;

constexpr char version_prefix_altra[] = "Ampere(TM) Altra(TM) Processor";
constexpr char version_prefix_emag[] = "eMAG";
static_assert(sizeof(version_prefix_altra) - 1 == 30);

constexpr char msg_broken_vamap[] = log_level_warning "WARNING: Working around broken SetVirtualAddressMap()\n";

UINT64 string_length(const char *s)
{
    UINT64 n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

// Compares at most n bytes, stopping at a NUL in either text.
bool has_prefix(const char *text, const char *prefix, UINT64 n)
{
    for (UINT64 i = 0; i < n; i++) {
        if (text[i] != prefix[i])
            return false;
        // Reached only when both bytes are NUL, so neither string is read past its end. A text
        // shorter than the prefix has already failed the comparison above.
        if (text[i] == '\0')
            return true;
    }
    return true;
}

} // namespace

const UINT8 *efi_find_smbios_structure(UINT8 type)
{
    EFI_SMBIOS_PROTOCOL *smbios = nullptr;
    if (efi_locate_protocol(&smbios) != EFI_SUCCESS || smbios == nullptr)
        return nullptr;
    // This handle value starts the search at the beginning of the table, so the first record of
    // the type is returned.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE wanted = type;
    EFI_SMBIOS_TABLE_HEADER *record = nullptr;
    if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS)
        return nullptr;
    return reinterpret_cast<const UINT8 *>(record);
}

// string_number points at the byte of the record that holds the string's number, where 0 means no
// string.
const char *efi_find_smbios_string(const UINT8 *structure, const UINT8 *string_number)
{
    if (structure == nullptr)
        return nullptr;
    UINT8 wanted = *string_number;
    if (wanted == 0)
        return nullptr;
    // Byte 1 of a record is the length of its formatted part, and the strings follow directly,
    // numbered from 1. For number 3 in "A", "BC", "DEF" the loop steps over 2 and then 3 bytes and
    // stops at "DEF".
    const char *s = reinterpret_cast<const char *>(structure + structure[1]);
    for (UINT8 i = 1; i < wanted; i++) {
        UINT64 n = string_length(s);
        if (n == 0)
            return nullptr; // the set ended before the wanted string
        s += n + 1;
    }
    return s;
}

// The outcome is opt_no_vamap, not the status, which is EFI_SUCCESS on every path. A matching
// machine leaves the flag as it was, so a value of 1 set earlier still skips the step. This must
// run before efi_fill_runtime_buffer, which reads the flag.
EFI_STATUS efi_decide_runtime_remap()
{
    const UINT8 *record = efi_find_smbios_structure(SMBIOS_TYPE_PROCESSOR_INFORMATION);
    if (record == nullptr) {
        opt_no_vamap = 1;
        return EFI_SUCCESS;
    }

    UINT32 id = efi_read_le32(record + smbios_processor_id_offset) & processor_id_mask;
    if (id == processor_id_first || id == processor_id_second) {
        efi_log_message(msg_broken_vamap);
        return EFI_SUCCESS;
    }

    // The version text is consulted only when the processor ID did not match.
    const char *version = efi_find_smbios_string(record, record + smbios_processor_version_offset);
    if (version == nullptr) {
        opt_no_vamap = 1;
        return EFI_SUCCESS;
    }
    if (has_prefix(version, version_prefix_altra, sizeof(version_prefix_altra) - 1) ||
        has_prefix(version, version_prefix_emag, sizeof(version_prefix_emag) - 1)) {
        efi_log_message(msg_broken_vamap);
        return EFI_SUCCESS;
    }

    opt_no_vamap = 1;
    return EFI_SUCCESS;
}
