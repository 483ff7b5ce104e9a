// Graphics output choice and the "video" request.
#pragma once

#include "efi/console.h"
#include "efi/graphics_output.h"
#include "efi/types.h"
#include "handover/display_table.h"

// 0 once a graphics output was chosen and the table filled (whatever became
// of the requested mode); otherwise the boot path removes the table.
[[nodiscard]] EFI_STATUS efi_configure_display(display_info_table *table);

// Called for every mode that could be queried; an odd answer stops the scan
// and selects the mode.  The context word is handed on unchanged.
using efi_mode_visitor = int (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number,
                                 UINTN context);

// The first mode whose visitor answers odd, else the low 32 bits of context.
UINT32 efi_scan_display_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, efi_mode_visitor visitor, UINTN context);

// 1 when the mode is usable and meets the resolution request in opt_video.
int efi_mode_fits_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number, UINTN context);

// The "auto" scan's best mode so far; all zero before the scan.
struct largest_mode_tracker {
    UINT32 mode_number;
    UINT32 pixel_area;
    UINT8 bits_per_pixel;
};

// Keeps the largest usable mode in the tracker whose address is the context.
int efi_keep_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number, UINTN tracker);

// One line of the "list" request; the context is the current mode number.
int efi_print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode_number, UINTN current_mode);

// A key stroke read into key (0), EFI_TIMEOUT, or the firmware's failure
// (EFI_UNSUPPORTED without console input).
[[nodiscard]] EFI_STATUS efi_await_keypress(UINT64 timeout_us, EFI_INPUT_KEY *key);
