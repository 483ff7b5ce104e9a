// The PE entry point: from the firmware's call to a decompressed, placed and
// protected kernel, then on to the generic boot path.  Every return is a
// failure, and gives back whatever is still held.

#include "entry/entry.h"

#include "entry/cmdline.h"
#include "entry/options.h"
#include "entry/payload.h"
#include "entry/placement.h"
#include "firmware/console.h"
#include "firmware/pages.h"
#include "firmware/random.h"
#include "firmware/system.h"
#include "handover/boot.h"
#include "lib/string.h"

namespace {

constexpr UINT64 kaslr_alignment = 0x10000;   // 64 KiB
constexpr UINT64 nokaslr_alignment = 0x200000; // 2 MiB
constexpr UINT64 placement_max = 0xFFFFFFFFFFFFull;

void free_cmdline(char *cmdline)
{
    if (cmdline != nullptr)
        efi_boot_services()->FreePool(cmdline);
}

UINT32 draw_placement_random()
{
    UINT32 random = 0xFFFFFFFF; // selects the last suitable slot
    if (opt_no_kaslr) {
        efi_log_message(log_level_info "KASLR disabled on kernel command line\n");
        return random;
    }
    UINT8 bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EFI_STATUS status = efi_get_random_bytes(sizeof(bytes), bytes);
    // Whatever the firmware wrote is kept, even after a failure.
    random = efi_read_le32(bytes);
    if (status == EFI_SUCCESS)
        return random;
    if (status == EFI_NOT_FOUND)
        efi_log_message(log_level_info "EFI_RNG_PROTOCOL unavailable\n");
    else
        efi_log_message(log_level_error "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
    // No randomness now means none for the kernel's seed either.
    opt_no_kaslr = 1;
    return random;
}

} // namespace

extern "C" EFI_STATUS EFIAPI efi_app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
    fw_system_table = system_table;

    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    EFI_STATUS status = efi_handle_protocol(image, &loaded);
    if (status != EFI_SUCCESS) {
        efi_log_message(log_level_error "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }

    char *cmdline = nullptr;
    status = efi_obtain_cmdline(loaded, &cmdline);
    if (status != EFI_SUCCESS)
        return status;

    efi_log_message(log_level_info "Decompressing Tavro Kernel...\n");

    UINT64 image_bytes = 0;
    status = efi_prepare_payload(&image_bytes);
    if (status != EFI_SUCCESS) {
        free_cmdline(cmdline);
        return status;
    }

    // Fixed before the draw: a failed draw turns KASLR off for the seed, not
    // for the alignment.
    UINT64 alignment = opt_no_kaslr ? nokaslr_alignment : kaslr_alignment;
    UINT32 random = draw_placement_random();

    UINT64 image_address = 0;
    status = efi_place_randomly(image_bytes, alignment, &image_address, random, EfiLoaderCode, 0, placement_max);
    if (status != EFI_SUCCESS) {
        efi_log_message(log_level_error "ERROR: Failed to allocate memory\n");
        efi_return_pages(payload_workspace_size, payload_workspace);
        free_cmdline(cmdline);
        return status;
    }

    status = efi_expand_payload(reinterpret_cast<void *>(image_address), image_bytes);
    if (status == EFI_SUCCESS)
        status = efi_run_boot_sequence(image, loaded, image_address, cmdline);

    efi_return_pages(image_bytes, image_address);
    free_cmdline(cmdline);
    return status;
}
