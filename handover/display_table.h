// The display description the kernel reads: where the framebuffer is and
// how its pixels are laid out.
#pragma once

#include "efi/types.h"

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;

// 64 bytes, packed: the kernel reads it by this exact layout.
struct display_info_table {
    UINT8 reserved0[15];
    UINT8 video_kind;
    UINT8 reserved1[2];
    UINT16 width_px;
    UINT16 height_px;
    UINT16 bits_per_pixel;
    UINT32 fb_base_low;
    UINT32 fb_bytes;
    UINT8 reserved2[4];
    UINT16 line_bytes;
    UINT8 red_bits;
    UINT8 red_shift;
    UINT8 green_bits;
    UINT8 green_shift;
    UINT8 blue_bits;
    UINT8 blue_shift;
    UINT8 spare_bits;
    UINT8 spare_shift;
    UINT8 reserved3[4];
    UINT16 page_count;
    UINT8 reserved4[2];
    UINT32 cap_flags;
    UINT32 fb_base_high;
    UINT8 reserved5[2];
} __attribute__((packed));
static_assert(sizeof(display_info_table) == 64);
static_assert(offsetof(display_info_table, video_kind) == 15);
static_assert(offsetof(display_info_table, width_px) == 18);
static_assert(offsetof(display_info_table, height_px) == 20);
static_assert(offsetof(display_info_table, bits_per_pixel) == 22);
static_assert(offsetof(display_info_table, fb_base_low) == 24);
static_assert(offsetof(display_info_table, fb_bytes) == 28);
static_assert(offsetof(display_info_table, line_bytes) == 36);
static_assert(offsetof(display_info_table, red_bits) == 38);
static_assert(offsetof(display_info_table, spare_shift) == 45);
static_assert(offsetof(display_info_table, page_count) == 50);
static_assert(offsetof(display_info_table, cap_flags) == 54);
static_assert(offsetof(display_info_table, fb_base_high) == 58);

constexpr UINT8 display_kind_firmware_fb = 0x70;
constexpr UINT32 display_cap_preset = 0x1;
constexpr UINT32 display_cap_base_high = 0x2;

// E03FC20A-85DC-406E-B90E-4AB502371D95.  It sits at the head of the data
// section, where a reader of the loaded image finds it; it is never written.
extern const EFI_GUID DISPLAY_INFO_TABLE_GUID;

// A zeroed, installed table, or NULL when it could not be allocated or
// installed (nothing is left behind then).
display_info_table *efi_create_display_table();
display_info_table *efi_install_display_table();

// Describes the mode now current (its Info and FrameBufferBase) in a table
// that is all zero.
void efi_fill_display_table(display_info_table *table, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);

// Uninstalls and frees the table; NULL does nothing.
void efi_remove_display_table(display_info_table *table);
