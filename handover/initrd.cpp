// Loading and publishing the initial RAM disk.  An earlier loader's
// LoadFile2 initrd wins; the "initrd=" files are read only when the
// firmware knows no such device path.  A missing initrd is no failure.

#include "handover/initrd.h"

#include "efi/device_path.h"
#include "efi/load_file2.h"
#include "entry/options.h"
#include "firmware/console.h"
#include "firmware/measure.h"
#include "firmware/pages.h"
#include "firmware/system.h"
#include "lib/string.h"
#include "handover/option_files.h"

namespace {

constexpr char msg_loaded_path[] = log_level_info "Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path\n";
constexpr char msg_loaded_option[] = log_level_info "Loaded initrd from command line option\n";
constexpr char msg_measured[] = log_level_info "Measured initrd data into PCR 9\n";
constexpr char msg_failed[] = log_level_error "ERROR: Failed to load initrd: 0x%lx\n";

constexpr CHAR16 initrd_prefix[] = {u'i', u'n', u'i', u't', u'r', u'd', u'='};
static_assert(sizeof(initrd_prefix) == 14);

consteval bool path_carries_guid()
{
    const UINT8 *b = initrd_media_device_path.bytes + 4;
    const EFI_GUID &g = TAVRO_EFI_INITRD_MEDIA_GUID;
    if (efi_read_le32(b) != g.Data1)
        return false;
    if (UINT16(b[4] | b[5] << 8) != g.Data2 || UINT16(b[6] | b[7] << 8) != g.Data3)
        return false;
    for (int i = 0; i < 8; i++)
        if (b[8 + i] != g.Data4[i])
            return false;
    return true;
}
static_assert(path_carries_guid());
static_assert(initrd_media_device_path.bytes[0] == MEDIA_DEVICE_PATH &&
              initrd_media_device_path.bytes[1] == MEDIA_VENDOR_DP && initrd_media_device_path.bytes[2] == 20);
static_assert(initrd_media_device_path.bytes[20] == END_DEVICE_PATH_TYPE &&
              initrd_media_device_path.bytes[21] == END_ENTIRE_DEVICE_PATH_SUBTYPE &&
              initrd_media_device_path.bytes[22] == 4);

// The initrd's pages while they are still the call's own.
struct initrd_pages {
    UINT64 addr = 0;
    UINT64 size = 0; // as allocated, for the return
};

// Route 1's protocol on the vendor media path; remaining is the part of the
// path that the found handle does not cover.
EFI_STATUS find_load_file2(EFI_LOAD_FILE2_PROTOCOL **protocol, EFI_DEVICE_PATH_PROTOCOL **remaining)
{
    // Read-only data: the firmware only reads the path it is given.
    EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        const_cast<UINT8 *>(initrd_media_device_path.bytes));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status =
        efi_boot_services()->LocateDevicePath(&efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    EFI_LOAD_FILE2_PROTOCOL *found = nullptr;
    status = efi_handle_protocol(handle, &found);
    if (status != EFI_SUCCESS)
        return status;
    if (!found)
        return EFI_NOT_FOUND;
    *protocol = found;
    *remaining = path;
    return EFI_SUCCESS;
}

// Asks for the size, then loads straight into pages of that size.
EFI_STATUS load_through(EFI_LOAD_FILE2_PROTOCOL *lf2, EFI_DEVICE_PATH_PROTOCOL *remaining, UINT64 hard_limit,
                        initrd_pages *pages, UINT64 *length)
{
    UINTN size = 0;
    if (lf2->LoadFile(lf2, remaining, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    UINT64 addr = 0;
    EFI_STATUS status = efi_alloc_pages_capped(size, &addr, hard_limit);
    if (status != EFI_SUCCESS)
        return status;

    UINTN loaded = size;
    status = lf2->LoadFile(lf2, remaining, false, &loaded, reinterpret_cast<VOID *>(addr));
    // A length beyond the pages cannot be the initrd that the pages hold.
    if (status != EFI_SUCCESS || loaded > size) {
        efi_return_pages(size, addr);
        return EFI_LOAD_ERROR;
    }
    pages->addr = addr;
    pages->size = size;
    *length = loaded;
    return EFI_SUCCESS;
}

// Measures and publishes the initrd; on failure its pages are returned.
EFI_STATUS publish(const initrd_pages &pages, UINT64 length, initrd_table **out)
{
    if (length != 0 && efi_measure_blob(reinterpret_cast<const void *>(pages.addr), length,
                                        measure_event_initrd) == EFI_SUCCESS)
        efi_log_message(msg_measured);

    EFI_BOOT_SERVICES *bs = efi_boot_services();
    VOID *pool = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(initrd_table), &pool);
    if (status != EFI_SUCCESS) {
        efi_return_pages(pages.size, pages.addr);
        return status;
    }
    auto *table = static_cast<initrd_table *>(pool);
    table->load_address = pages.addr;
    table->load_size = length;
    status = bs->InstallConfigurationTable(&TAVRO_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        (void)bs->FreePool(table);
        efi_return_pages(pages.size, pages.addr);
        return status;
    }
    if (out)
        *out = table;
    return EFI_SUCCESS;
}

EFI_STATUS obtain(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft_limit, UINT64 hard_limit, initrd_table **out)
{
    initrd_pages pages;
    UINT64 length = 0;

    EFI_LOAD_FILE2_PROTOCOL *lf2 = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
    EFI_STATUS status = find_load_file2(&lf2, &remaining);
    if (status == EFI_SUCCESS) {
        // An allocation failing with EFI_NOT_FOUND ends here as well: the
        // loader's initrd exists, and files would be a different one.
        status = load_through(lf2, remaining, hard_limit, &pages, &length);
        if (status != EFI_SUCCESS)
            return status;
        efi_log_message(msg_loaded_path);
    } else if (status == EFI_NOT_FOUND) {
        if (!loaded)
            return EFI_SUCCESS;
        UINT64 addr = 0, bytes = 0;
        status = efi_gather_option_files(loaded, initrd_prefix, sizeof(initrd_prefix), soft_limit, hard_limit, &addr,
                                         &bytes);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return status;
        pages.addr = addr;
        pages.size = bytes;
        length = bytes;
        efi_log_message(msg_loaded_option);
    } else {
        return status;
    }
    return publish(pages, length, out);
}

} // namespace

EFI_STATUS efi_obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 soft_limit, UINT64 hard_limit,
                             initrd_table **out)
{
    if (opt_no_initrd & 1)
        return EFI_SUCCESS;
    const EFI_STATUS status = obtain(loaded, soft_limit, hard_limit, out);
    if (status != EFI_SUCCESS)
        efi_log_message(msg_failed, status);
    return status;
}
