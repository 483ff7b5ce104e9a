// The generic boot path: runs every step that prepares the handover in its
// fixed order, then the device-tree handover, which does not come back when
// the kernel was entered.

#include "handover/boot.h"

#include "efi/rt_properties.h"
#include "entry/options.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/system.h"
#include "handover/display_table.h"
#include "handover/event_log.h"
#include "handover/fdt_handover.h"
#include "handover/graphics.h"
#include "handover/initrd.h"
#include "handover/memreserve.h"
#include "handover/runtime_remap.h"
#include "handover/seed_table.h"

namespace {

constexpr char msg_memreserve_alloc[] = log_level_error "ERROR: Failed to allocate memreserve entry!\n";
constexpr char msg_memreserve_install[] = log_level_error "ERROR: Failed to install memreserve config table!\n";

constexpr UINT64 initrd_window_bytes = UINT64_C(1) << 47;
constexpr UINT64 gib_mask = (UINT64_C(1) << 30) - 1;

// Best effort: a boot without the head goes on.
void install_memreserve_head()
{
    void *block = nullptr;
    EFI_STATUS status = efi_boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_head), &block);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_memreserve_alloc);
        return;
    }
    // Pool memory comes uninitialised: every field is written.
    memreserve_head *head = static_cast<memreserve_head *>(block);
    head->next_head = 0;
    head->slot_count = 0;
    head->used_count = 0;
    status = efi_boot_services()->InstallConfigurationTable(&MEMRESERVE_CONFIG_TABLE_GUID, head);
    if (status != EFI_SUCCESS)
        efi_log_message(msg_memreserve_install); // the block stays allocated
}

// Firmware that cannot move its runtime services says so here.
void check_runtime_properties()
{
    auto *props = static_cast<const EFI_RT_PROPERTIES_TABLE *>(efi_lookup_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (props != nullptr && (props->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        opt_no_vamap |= 1;
}

} // namespace

UINT64 efi_initrd_hard_limit(UINT64 image_base) { return (image_base & ~gib_mask) + initrd_window_bytes; }

EFI_STATUS efi_run_boot_sequence(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 image_base,
                                 char *cmdline)
{
    EFI_STATUS status = efi_decide_runtime_remap();
    if (status != EFI_SUCCESS)
        return status;

    display_info_table *display = efi_create_display_table();
    if (display != nullptr && efi_configure_display(display) != EFI_SUCCESS) {
        efi_remove_display_table(display);
        display = nullptr;
    }

    efi_publish_event_log();

    // Each step reports its own failures; none of them stops the boot.
    (void)efi_obtain_initrd(loaded, ~UINT64(0), efi_initrd_hard_limit(image_base), nullptr);
    (void)efi_publish_seed_table();

    check_runtime_properties();
    install_memreserve_head();

    status = efi_handover_via_fdt(image, loaded, image_base, cmdline);

    efi_remove_display_table(display);
    return status;
}
