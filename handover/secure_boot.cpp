// Secure Boot state from the firmware's variables.  A first-stage loader
// that lets the user turn verification off says so in a volatile variable;
// a non-volatile one could have been planted before this boot.

#include "handover/secure_boot.h"

#include "efi/efi.h"
#include "firmware/console.h"
#include "firmware/system.h"

namespace {

constexpr char msg_unknown[] = log_level_error "ERROR: Could not determine UEFI Secure Boot status.\n";
constexpr char msg_enabled[] = log_level_info "UEFI Secure Boot is enabled.\n";

// One byte, preset to 0; a longer variable fails with EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_byte(const CHAR16 *name, const EFI_GUID &guid, UINT8 *value, UINT32 *attributes)
{
    *value = 0;
    UINTN size = 1;
    return efi_runtime_services()->GetVariable(name, &guid, attributes, &size, value);
}

} // namespace

secure_boot_state efi_query_secure_boot()
{
    UINT8 secure_boot = 0;
    EFI_STATUS status = read_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, &secure_boot, nullptr);
    if (status == EFI_NOT_FOUND)
        return secure_boot_off;
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_unknown);
        return secure_boot_unknown;
    }

    // An unreadable "SetupMode" counts as 0, whatever the failed read left
    // in the byte: a stray 1 would turn verification off.
    UINT8 setup_mode = 0;
    if (read_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, &setup_mode, nullptr) != EFI_SUCCESS)
        setup_mode = 0;
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_off;

    UINT8 mok_state = 0;
    UINT32 attributes = 0;
    status = read_byte(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID, &mok_state, &attributes);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_off;

    efi_log_message(msg_enabled);
    return secure_boot_on;
}
