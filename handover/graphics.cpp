// Graphics output choice for the display table (the first usable output
// that is the console's device, else the first usable one) and the "video"
// request: a mode number, a resolution, the largest mode, or a listing.

#include "handover/graphics.h"

#include "entry/options.h"
#include "firmware/console.h"
#include "firmware/system.h"

namespace {

constexpr char msg_mode_invalid[] = log_level_error "ERROR: Requested mode is invalid\n";
constexpr char msg_mode_info[] = log_level_error "ERROR: Couldn't get mode information\n";
constexpr char msg_pixel_format[] = log_level_error "ERROR: Invalid PixelFormat\n";
constexpr char msg_set_mode[] = log_level_error "ERROR: Failed to set requested mode\n";
constexpr char msg_read_key[] = log_level_error "ERROR: Unable to read key, continuing in 10 seconds\n";
// The listing is for the person at the console: unlevelled, always shown.
constexpr char msg_list_head[] = "Available graphics modes are 0-%u\n";
constexpr char msg_list_legend[] = "  * = current mode\n  - = unusable mode\n";
// The depth follows the format name with no separator. Under the usual printf rules a precision of
// 0 prints nothing for a zero value, so a named format shows as "rgb" alone, while a bit-mask mode
// with an empty name shows only its depth, such as "16".
constexpr char msg_list_line[] = "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n";
constexpr char msg_list_prompt[] = "\nPress any key to continue (or wait 10 seconds)\n";

// Serves as both the keypress timeout and the fallback stall, so it must agree with the "10
// seconds" in the two messages above.
constexpr UINT64 list_wait_us = 10'000'000;

// Only a linear framebuffer is of use to the kernel.
bool is_usable(EFI_GRAPHICS_PIXEL_FORMAT format) { return INT32(format) <= INT32(PixelBitMask); }

// From the lowest to the highest set bit, clear bits inside counted.
UINT32 mask_span(UINT32 mask)
{
    // The bit-scan builtins below are undefined for zero, so an empty mask has to leave here.
    if (mask == 0)
        return 0;
    // For 0x00FFFFFF there are 8 leading and 0 trailing zeros: 31 - 8 - 0 + 1 = 24.
    return UINT32(31 - __builtin_clz(mask)) - UINT32(__builtin_ctz(mask)) + 1;
}

// The depth the mode visitors compare: a bit-mask mode counts the span of
// all its masks together.
UINT32 mode_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor:
        return 32;
    case PixelBitMask: {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        // With masks 0xF800, 0x07E0 and 0x001F and nothing reserved, the union is 0xFFFF and the
        // depth 16. Reserved bits count too, which keeps the result comparable with the fixed 32
        // of the formats above.
        return mask_span(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask);
    }
    default:
        return 0;
    }
}

const char *format_name(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        // Left empty because efi_print_mode_line supplies the depth for this format instead.
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(EFI_HANDLE *handles, UINTN count)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (efi_handle_protocol(handles[i], &gop) != EFI_SUCCESS || gop == nullptr)
            continue;
        // Judges the output by its current mode. Everything later dereferences gop->Mode and its
        // Info without checking, and relies on this test for it.
        if (gop->Mode == nullptr || gop->Mode->Info == nullptr || !is_usable(gop->Mode->Info->PixelFormat))
            continue;
        void *marker = nullptr;
        // Only the presence of the protocol on the handle matters; marker itself is not used. A
        // match ends the search at once, even if an earlier usable output was remembered.
        if (efi_boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) == EFI_SUCCESS)
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

// "mode=": the number itself when it can be queried and is usable.
UINT32 requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 wanted, UINT32 current)
{
    if (wanted == current)
        return current;
    if (wanted >= gop->Mode->MaxMode) {
        efi_log_message(msg_mode_invalid);
        return current;
    }
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, wanted, &size, &info) != EFI_SUCCESS || info == nullptr) {
        efi_log_message(msg_mode_info);
        return current;
    }
    efi_pool_guard<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> query; // the firmware allocated it
    query.block = info;
    if (!is_usable(query.block->PixelFormat)) {
        efi_log_message(msg_pixel_format);
        return current;
    }
    return wanted;
}

// Mode 0 when no mode qualified.
UINT32 largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    // Starting from zero lets the first usable mode with a non-empty area win the comparison.
    largest_mode_tracker tracker{};
    (void)efi_scan_display_modes(gop, efi_keep_largest_mode, reinterpret_cast<UINTN>(&tracker));
    // The result comes from the tracker, not from the scan: the visitor never stops it, so the
    // scan's own return value is just the low half of the tracker's address.
    return tracker.mode_number;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current)
{
    efi_log_message(msg_list_head, gop->Mode->MaxMode - 1);
    efi_write_console_utf8(msg_list_legend);
    (void)efi_scan_display_modes(gop, efi_print_mode_line, current);
    efi_write_console_utf8(msg_list_prompt);

    EFI_INPUT_KEY key{};
    const EFI_STATUS status = efi_await_keypress(list_wait_us, &key);
    // A timeout is a normal end of the wait. On other failures, such as a missing console input,
    // the stall keeps the listing on screen for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log_message(msg_read_key);
        efi_boot_services()->Stall(list_wait_us);
    }
}

UINT32 target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const UINT32 current = gop->Mode->Mode;
    switch (opt_video.kind) {
    case video_request_mode:
        return requested_mode(gop, opt_video.mode_or_width, current);
    case video_request_resolution:
        // Testing the current mode first avoids a switch to a lower-numbered mode that fits
        // equally well. If nothing fits, the scan hands back its context, which is again the
        // current mode.
        if (efi_mode_fits_request(gop->Mode->Info, current, 0))
            return current;
        return efi_scan_display_modes(gop, efi_mode_fits_request, current);
    case video_request_auto:
        return largest_mode(gop);
    case video_request_list:
        list_modes(gop, current);
        return current;
    default:
        return current;
    }
}

} // namespace

UINT32 efi_scan_display_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, efi_mode_visitor visitor, UINTN context)
{
    const UINT32 max_mode = gop->Mode->MaxMode;
    for (UINT32 number = 0; number < max_mode; number++) {
        UINTN size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
        const EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
        if (status != EFI_SUCCESS || info == nullptr)
            continue;
        efi_pool_guard<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> query; // the firmware allocated it
        query.block = info;
        if (visitor(query.block, number, context) & 1)
            return number;
    }
    return UINT32(context);
}

int efi_mode_fits_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32, UINTN)
{
    if (!is_usable(info->PixelFormat))
        return 0;
    if (info->HorizontalResolution != opt_video.mode_or_width || info->VerticalResolution != opt_video.height_px)
        return 0;
    // A negative pixel_format means that the request names no format, just as a zero depth below
    // accepts any depth.
    if (opt_video.pixel_format >= 0 && opt_video.pixel_format != INT32(info->PixelFormat))
        return 0;
    if (opt_video.bits_per_pixel != 0 && opt_video.bits_per_pixel != UINT8(mode_bits_per_pixel(info)))
        return 0;
    return 1;
}

int efi_keep_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number, UINTN tracker)
{
    if (!is_usable(info->PixelFormat))
        return 0;
    auto *best = reinterpret_cast<largest_mode_tracker *>(tracker);
    const UINT32 area = info->HorizontalResolution * info->VerticalResolution;
    const UINT8 bits = UINT8(mode_bits_per_pixel(info));
    // Depth only breaks ties in area: at 1920x1080 (2073600 pixels) a 32-bit mode replaces a
    // 24-bit one. Full equals do not replace, so the lowest number among them stays.
    if (area > best->pixel_area || (area == best->pixel_area && bits > best->bits_per_pixel)) {
        best->mode_number = mode_number;
        best->pixel_area = area;
        best->bits_per_pixel = bits;
    }
    // An even answer in every case, so that the scan visits all modes.
    return 0;
}

int efi_print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number, UINTN current_mode)
{
    const EFI_GRAPHICS_PIXEL_FORMAT format = info->PixelFormat;
    const unsigned bits = format == PixelBitMask ? mode_bits_per_pixel(info) : 0;
    efi_log_message(msg_list_line, mode_number, mode_number == UINT32(current_mode) ? '*' : ' ',
                    is_usable(format) ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution,
                    format_name(format), bits);
    return 0;
}

EFI_STATUS efi_await_keypress(UINT64 timeout_us, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw_system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = efi_boot_services();

    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The 10,000,000 us of the listing become 100,000,000 units.
    status = bs->SetTimer(timer, TimerRelative, timeout_us * 10); // 100 ns units
    if (status != EFI_SUCCESS) {
        bs->CloseEvent(timer);
        return status;
    }

    // The order gives index its meaning below: 0 is a key, 1 the timer.
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    // The status of the read is passed on, so a failed read is not mistaken for a timeout.
    if (status == EFI_SUCCESS)
        status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    // Reached after a key, a timeout or a failed wait alike, so the event is closed on each path
    // once it has been created.
    bs->CloseEvent(timer);
    return status;
}

EFI_STATUS efi_configure_display(display_info_table *table)
{
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = efi_boot_services()->LocateHandleBuffer(
        ByProtocol, &efi_protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>::value, nullptr, &count, &handles);
    if (status != EFI_SUCCESS)
        return status;
    efi_pool_guard<EFI_HANDLE> buffer;
    buffer.block = handles;

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(buffer.block, count);
    if (gop == nullptr)
        return EFI_NOT_FOUND;

    const UINT32 target = target_mode(gop);
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        efi_log_message(msg_set_mode);

    efi_fill_display_table(table, gop->Mode);
    return EFI_SUCCESS;
}
