// Files named in the load options: every occurrence of a prefix in the raw
// UTF-16 options names a file, on the volume its device-path text describes
// or else on the boot volume; all of them are read, in order, into one
// buffer of pages that grows in 64 KiB steps.

#include "handover/option_files.h"

#include "efi/file.h"
#include "firmware/console.h"
#include "firmware/pages.h"
#include "firmware/system.h"
#include "lib/string.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *devpath_from_text_cache;

namespace {

constexpr char msg_node_type[] = log_level_warning "WARNING: Unexpected device path node type: (%x, %x)\n";
constexpr char msg_open_volume[] = log_level_error "ERROR: Failed to open volume\n";
constexpr char msg_fs_proto[] = log_level_error "ERROR: Failed to handle fs_proto\n";
constexpr char msg_open_file[] = log_level_error "ERROR: Failed to open file: %ls\n";
constexpr char msg_file_info[] = log_level_error "ERROR: Failed to get file info\n";
constexpr char msg_alloc[] = log_level_error "ERROR: Failed to allocate memory for files\n";
constexpr char msg_read[] = log_level_error "ERROR: Failed to read file\n";

constexpr CHAR16 empty_options[1] = {0};

// One EFI_FILE_INFO with room for a name of option_file_name_units units.
// Before GetInfo its FileName field holds the name to open.
constexpr UINTN info_area_bytes = sizeof(EFI_FILE_INFO) + option_file_name_units * sizeof(CHAR16);
static_assert(info_area_bytes == 592);

struct alignas(8) file_info_area {
    UINT8 bytes[info_area_bytes];
    EFI_FILE_INFO *info() { return reinterpret_cast<EFI_FILE_INFO *>(bytes); }
    CHAR16 *name() { return reinterpret_cast<CHAR16 *>(bytes + offsetof(EFI_FILE_INFO, FileName)); }
};

constexpr UINT64 granule_mask = page_granule - 1;

// Rounds up to the page granule; false past 2^64.
bool round_to_granule(UINT64 size, UINT64 *rounded)
{
    if (size > ~UINT64(0) - granule_mask)
        return false;
    *rounded = (size + granule_mask) & ~granule_mask;
    return true;
}

bool is_name_end(CHAR16 u) { return u == 0 || u == u'\n' || u == u' '; }

// Closes a file or directory when the scope ends.
// An open file, closed when the scope ends.  Like the pool guard it holds a
// handle only from a successful open on: opening functions hand it over
// through their output after success alone.
struct file_guard {
    EFI_FILE_PROTOCOL *file = nullptr;
    file_guard() = default;
    file_guard(const file_guard &) = delete;
    file_guard &operator=(const file_guard &) = delete;
    ~file_guard()
    {
        if (file)
            (void)file->Close(file);
    }
};

// What a device-path text leads to.
enum class volume_choice { opened, boot_volume, failed };

// Puts a file-path node's PathName at the start of name, NUL-terminated
// within the field whatever the node holds.  A node too short for a header
// leaves an empty name.
void take_path_name(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name)
{
    const UINT16 length = efi_device_path_node_length(node);
    UINT32 path_bytes = length >= efi_filepath_node_header_bytes ? length - efi_filepath_node_header_bytes : 0;
    constexpr UINT32 max_bytes = (option_file_name_units - 1) * sizeof(CHAR16);
    if (path_bytes > max_bytes)
        path_bytes = max_bytes;
    const UINT32 units = path_bytes / sizeof(CHAR16);
    // PathName need not be 2-byte aligned in the firmware's path.
    const UINT8 *src = reinterpret_cast<const UINT8 *>(node) + efi_filepath_node_header_bytes;
    for (UINT32 i = 0; i < units; i++)
        name[i] = static_cast<CHAR16>(src[2 * i] | (src[2 * i + 1] << 8));
    name[units] = 0;
}

// The volume a device-path text names; on success name is its file path.
volume_choice open_volume_by_text(CHAR16 *name, EFI_FILE_PROTOCOL **root, EFI_STATUS *status)
{
    EFI_BOOT_SERVICES *bs = efi_boot_services();
    if (!devpath_from_text_cache) {
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
        if (efi_locate_protocol(&found) != EFI_SUCCESS || !found)
            return volume_choice::boot_volume;
        devpath_from_text_cache = found;
    }

    efi_pool_guard<EFI_DEVICE_PATH_PROTOCOL> converted; // the conversion handed it out
    converted.take_returned(devpath_from_text_cache->ConvertTextToDevicePath(name));
    if (!converted.get())
        return volume_choice::boot_volume;

    EFI_DEVICE_PATH_PROTOCOL *rest = converted.get();
    EFI_HANDLE handle = nullptr;
    if (bs->LocateDevicePath(&efi_protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value, &rest, &handle) !=
            EFI_SUCCESS ||
        !rest)
        return volume_choice::boot_volume;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (efi_handle_protocol(handle, &fs) != EFI_SUCCESS || !fs)
        return volume_choice::boot_volume;

    if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
        efi_log_message(msg_node_type, rest->Type, rest->SubType);
        *status = EFI_LOAD_ERROR;
        return volume_choice::failed;
    }
    take_path_name(rest, name);

    EFI_FILE_PROTOCOL *opened = nullptr;
    *status = fs->OpenVolume(fs, &opened);
    if (*status == EFI_SUCCESS) {
        *root = opened;
        return volume_choice::opened;
    }
    efi_log_message(msg_open_volume);
    if (*status == EFI_NOT_FOUND || *status == EFI_UNSUPPORTED)
        return volume_choice::boot_volume;
    return volume_choice::failed;
}

EFI_STATUS open_boot_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded, EFI_FILE_PROTOCOL **root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_STATUS status = efi_handle_protocol(loaded->DeviceHandle, &fs);
    if (status == EFI_SUCCESS && !fs)
        status = EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_fs_proto);
        return status;
    }
    EFI_FILE_PROTOCOL *opened = nullptr;
    status = fs->OpenVolume(fs, &opened);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_open_volume);
        return status;
    }
    *root = opened;
    return EFI_SUCCESS;
}

// The pages gathered so far: held bytes (a granule multiple) at addr.
struct gathered_buffer {
    UINT64 addr = 0;
    UINT64 bytes = 0;
    UINT64 held = 0;
};

// Room for size more bytes, in new pages when the rounded total grows.
EFI_STATUS grow(gathered_buffer &buf, UINT64 size, UINT64 soft_limit, UINT64 hard_limit)
{
    UINT64 total, rounded;
    // A file size from the firmware that no memory could hold.
    if (__builtin_add_overflow(buf.bytes, size, &total) || !round_to_granule(total, &rounded))
        return EFI_OUT_OF_RESOURCES;
    if (rounded <= buf.held)
        return EFI_SUCCESS;

    UINT64 addr = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = efi_alloc_pages_capped(total, &addr, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = efi_alloc_pages_capped(total, &addr, hard_limit);
    } else {
        status = efi_alloc_pages_capped(total, &addr, hard_limit);
    }
    if (status != EFI_SUCCESS)
        return status;

    if (buf.addr) {
        efi_boot_services()->CopyMem(reinterpret_cast<VOID *>(addr), reinterpret_cast<const VOID *>(buf.addr),
                                     buf.bytes);
        efi_return_pages(buf.held, buf.addr);
    }
    buf.addr = addr;
    buf.held = rounded;
    return EFI_SUCCESS;
}

// Reads size bytes of file to dst, however many calls the firmware needs.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, UINT8 *dst, UINT64 size)
{
    UINT64 done = 0;
    while (done < size) {
        UINTN asked = size - done;
        EFI_STATUS status = file->Read(file, &asked, dst + done);
        if (status != EFI_SUCCESS)
            return status;
        // Nothing delivered would repeat for ever; more than asked for
        // means the count cannot be trusted.
        if (asked == 0 || asked > size - done)
            return EFI_LOAD_ERROR;
        done += asked;
    }
    return EFI_SUCCESS;
}

// One named file, from the volume choice to its bytes in the buffer.
EFI_STATUS gather_one(EFI_LOADED_IMAGE_PROTOCOL *loaded, file_info_area &area, gathered_buffer &buf,
                      UINT64 soft_limit, UINT64 hard_limit)
{
    CHAR16 *name = area.name();
    file_guard volume;
    EFI_STATUS status = EFI_SUCCESS;
    switch (open_volume_by_text(name, &volume.file, &status)) {
    case volume_choice::opened:
        break;
    case volume_choice::failed:
        return status;
    case volume_choice::boot_volume:
        status = open_boot_volume(loaded, &volume.file);
        if (status != EFI_SUCCESS)
            return status;
        break;
    }

    for (INT32 i = 0; i < option_file_name_units && name[i]; i++)
        if (name[i] == u'/')
            name[i] = u'\\';

    file_guard file;
    EFI_FILE_PROTOCOL *opened = nullptr;
    status = volume.file->Open(volume.file, &opened, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_open_file, name);
        return status;
    }
    file.file = opened;

    UINTN info_bytes = info_area_bytes;
    status = file.file->GetInfo(file.file, &EFI_FILE_INFO_ID, &info_bytes, area.bytes);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_file_info);
        return status;
    }
    const UINT64 size = area.info()->FileSize;

    status = grow(buf, size, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_alloc);
        return status;
    }
    status = read_whole(file.file, reinterpret_cast<UINT8 *>(buf.addr) + buf.bytes, size);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_read);
        return status;
    }
    buf.bytes += size;
    return EFI_SUCCESS;
}

} // namespace

const CHAR16 **efi_adjust_load_options(const CHAR16 **options, UINT32 *options_bytes) { return options; }

INT32 efi_find_option_prefix(const CHAR16 *view, INT32 units, const CHAR16 *prefix, INT32 prefix_bytes)
{
    const INT32 prefix_units = prefix_bytes / 2;
    if (prefix_bytes < 0 || units <= prefix_units)
        return -1;
    for (INT32 offset = 0; offset + prefix_units < units; offset++)
        if (efi_memcmp(view + offset, prefix, static_cast<size_t>(prefix_bytes)) == 0)
            return offset;
    return -1;
}

INT32 efi_take_option_file_name(const CHAR16 *view, INT32 units, CHAR16 *name)
{
    INT32 at = 0;
    while (at < units && (view[at] == u'\\' || view[at] == u'/'))
        at++;
    INT32 copied = 0;
    while (at < units && copied < option_file_name_units - 1) {
        if (is_name_end(view[at])) {
            at++; // the terminator is consumed with the name
            break;
        }
        name[copied++] = view[at++];
    }
    name[copied] = 0;
    return at;
}

EFI_STATUS efi_gather_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded, const CHAR16 *prefix, INT32 prefix_bytes,
                                   UINT64 soft_limit, UINT64 hard_limit, UINT64 *addr, UINT64 *bytes)
{
    if (addr == nullptr || bytes == nullptr)
        return EFI_INVALID_PARAMETER;
    if (prefix_bytes < 0 || (prefix_bytes > 0 && prefix == nullptr))
        return EFI_INVALID_PARAMETER;

    const CHAR16 *options = nullptr;
    UINT32 options_bytes = 0;
    if (loaded && loaded->LoadOptions) {
        options = static_cast<const CHAR16 *>(loaded->LoadOptions);
        options_bytes = loaded->LoadOptionsSize;
    }
    (void)efi_adjust_load_options(&options, &options_bytes);
    INT32 units = static_cast<INT32>(options_bytes / 2);
    // LoadOptions is not touched when it holds no whole unit.
    if (units == 0 || options == nullptr) {
        options = empty_options;
        units = 0;
    }

    EFI_BOOT_SERVICES *bs = efi_boot_services();
    gathered_buffer buf;
    file_info_area area;
    for (;;) {
        bs->SetMem(area.bytes, sizeof(area.bytes), 0);
        const INT32 found = efi_find_option_prefix(options, units, prefix, prefix_bytes);
        if (found < 0)
            break;
        const INT32 name_start = found + prefix_bytes / 2;
        const INT32 consumed =
            efi_take_option_file_name(options + name_start, units - name_start, area.name());
        options += name_start + consumed;
        units -= name_start + consumed;

        const EFI_STATUS status = gather_one(loaded, area, buf, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            efi_return_pages(buf.held, buf.addr);
            return status;
        }
    }

    *addr = buf.addr;
    *bytes = buf.bytes;
    return buf.bytes == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
