// The display table: created zeroed and installed before the graphics setup
// fills it, so that a failed setup leaves nothing half-written once it is
// removed again.

#include "handover/display_table.h"

#include "efi/graphics_output.h"
#include "firmware/config_table.h"
#include "firmware/system.h"
#include "image/sections.h"

STUB_DATA_HEAD_GUID const EFI_GUID DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

namespace {

struct mask_field {
    UINT8 bits;
    UINT8 shift;
};

// The span from the lowest to the highest set bit, clear bits inside it
// counted; an empty mask is 0 at 0.
mask_field describe_mask(UINT32 mask)
{
    // Both bit-scan builtins are undefined for 0, so an empty mask has to leave here.
    if (mask == 0)
        return {0, 0};
    UINT8 low = UINT8(__builtin_ctz(mask));
    UINT8 high = UINT8(31 - __builtin_clz(mask));
    // Mask 0x00FF0000 has low 16 and high 23, which gives 8 bits at shift 16.
    return {UINT8(high - low + 1), low};
}

// Covers the two fixed 32-bit layouts, which differ only in whether red or blue sits in the lowest
// byte.
void set_colours(display_info_table *t, UINT8 red_shift, UINT8 blue_shift)
{
    t->red_bits = 8;
    t->red_shift = red_shift;
    t->green_bits = 8;
    t->green_shift = 8;
    t->blue_bits = 8;
    t->blue_shift = blue_shift;
    t->spare_bits = 8;
    t->spare_shift = 24;
}

} // namespace

display_info_table *efi_install_display_table()
{
    void *block = nullptr;
    // This memory type outlives boot services, so the kernel can still read the table.
    if (efi_boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info_table), &block) != EFI_SUCCESS)
        return nullptr;
    UINT8 *bytes = static_cast<UINT8 *>(block);
    // Pool memory comes uninitialised, and the fill step ORs into cap_flags and never writes the
    // reserved bytes, so both rely on this zeroing.
    for (UINT64 i = 0; i < sizeof(display_info_table); i++)
        bytes[i] = 0;
    if (efi_boot_services()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, block) != EFI_SUCCESS) {
        efi_boot_services()->FreePool(block);
        return nullptr;
    }
    return static_cast<display_info_table *>(block);
}

display_info_table *efi_create_display_table() { return efi_install_display_table(); }

void efi_fill_display_table(display_info_table *table, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    table->video_kind = display_kind_firmware_fb;
    table->width_px = UINT16(info->HorizontalResolution);
    table->height_px = UINT16(info->VerticalResolution);

    UINT64 base = mode->FrameBufferBase;
    // A base of 0x4080000000 splits into low 0x80000000 and high 0x40, and the nonzero high half
    // sets the flag.
    table->fb_base_low = UINT32(base);
    table->fb_base_high = UINT32(base >> 32);
    if (table->fb_base_high != 0)
        table->cap_flags |= display_cap_base_high;
    table->page_count = 1;

    switch (UINT32(info->PixelFormat)) {
    case PixelRedGreenBlueReserved8BitPerColor:
        set_colours(table, 0, 16);
        table->bits_per_pixel = 32;
        // The stride comes from PixelsPerScanLine, which may exceed the visible width: 1920 pixels
        // give 7680 bytes.
        table->line_bytes = UINT16(info->PixelsPerScanLine * 4);
        break;
    case PixelBitMask: {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        mask_field red = describe_mask(m.RedMask);
        mask_field green = describe_mask(m.GreenMask);
        mask_field blue = describe_mask(m.BlueMask);
        mask_field spare = describe_mask(m.ReservedMask);
        table->red_bits = red.bits;
        table->red_shift = red.shift;
        table->green_bits = green.bits;
        table->green_shift = green.shift;
        table->blue_bits = blue.bits;
        table->blue_shift = blue.shift;
        table->spare_bits = spare.bits;
        table->spare_shift = spare.shift;
        // The depth is the sum of the four spans. A 5-6-5 layout without reserved bits gives 16,
        // so 1024 pixels per line take 1024 * 16 / 8 = 2048 bytes.
        UINT32 bpp = UINT32(red.bits) + green.bits + blue.bits + spare.bits;
        table->bits_per_pixel = UINT16(bpp);
        table->line_bytes = UINT16(UINT32(info->PixelsPerScanLine * bpp) / 8);
        break;
    }
    // Blue-first pixels land here, and so does any other format value the firmware reports.
    default:
        set_colours(table, 16, 0);
        table->bits_per_pixel = 32;
        table->line_bytes = UINT16(info->PixelsPerScanLine * 4);
        break;
    }

    // Uses the stored 16-bit fields, so height and stride must be set by now: 1080 lines of 7680
    // bytes give 8294400.
    table->fb_bytes = UINT32(table->height_px) * UINT32(table->line_bytes);
    table->cap_flags |= display_cap_preset;
}

void efi_remove_display_table(display_info_table *table)
{
    if (table == nullptr)
        return;
    efi_withdraw_config_table(DISPLAY_INFO_TABLE_GUID, table);
}
