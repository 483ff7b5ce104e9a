// The display table: its layout as the kernel reads it, its fill from the
// current graphics mode, its installation and removal, and the choice of
// the graphics output that fills it.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "efi/graphics_output.h"
#include "handover/display_table.h"
#include "handover/graphics.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// Checks a 64-byte screen description handed to the kernel byte by byte, from a graphics mode in
// to the finished table out. A mode_under_test stands for the firmware's mode; filled() runs the
// fill on a zeroed table and bytes_of() exposes the result, so offsets and untouched bytes can be
// compared. The installation tests then follow the table's pool block through creation, failure
// and removal. The last group registers fake_gop outputs, some with a console marker, and tells
// from the stored framebuffer base which one was chosen.
struct mode_under_test {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};

    mode_under_test(UINT32 format, UINT32 width, UINT32 height, UINT32 scan_line, UINT64 base,
                    EFI_PIXEL_BITMASK masks = {})
    {
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
        info.PixelInformation = masks;
        info.PixelsPerScanLine = scan_line;
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        mode.FrameBufferBase = base;
        // The expected sizes are line bytes times height, so this odd value would show up at once
        // if the fill copied the firmware's size.
        mode.FrameBufferSize = 0x12345; // never used
    }
    mode_under_test(const mode_under_test &) = delete; // mode.Info points into this object
};

std::vector<UINT8> bytes_of(const display_info_table &t)
{
    const UINT8 *p = reinterpret_cast<const UINT8 *>(&t);
    return std::vector<UINT8>(p, p + sizeof(t));
}

// The top byte is widened before its shift, because a UINT8 promotes to int and 0x80 << 24 would
// not fit there. The lower three shifts stay within an int.
UINT32 le32(const std::vector<UINT8> &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | UINT32(b[at + 3]) << 24; }
UINT16 le16(const std::vector<UINT8> &b, size_t at) { return UINT16(b[at] | b[at + 1] << 8); }

display_info_table filled(const mode_under_test &m)
{
    display_info_table t;
    // Starting from zero lets a test tell bytes the fill leaves alone from bytes it sets.
    std::memset(&t, 0, sizeof(t));
    efi_fill_display_table(&t, &m.mode);
    return t;
}

TEST(DisplayTableFill, RgbModeAtItsExactOffsets)
{
    mode_under_test m(PixelRedGreenBlueReserved8BitPerColor, 1024, 768, 1024, 0x80000000);
    std::vector<UINT8> b = bytes_of(filled(m));

    // Line length is 1024 pixels * 32 bits / 8 = 4096 = 0x1000, and the size is 4096 * 768 =
    // 0x300000. Stored low byte first, they leave one non-zero byte each, at 37 and 30.
    std::vector<UINT8> expected(64, 0);
    expected[15] = 0x70;
    expected[18] = 0x00, expected[19] = 0x04; // 1024
    expected[20] = 0x00, expected[21] = 0x03; // 768
    expected[22] = 32;
    expected[27] = 0x80;                       // fb_base_low 0x80000000
    expected[29] = 0x00, expected[30] = 0x30;  // fb_bytes 3,145,728 = 0x300000
    expected[36] = 0x00, expected[37] = 0x10;  // line_bytes 4096
    // Pairs of width and lowest bit for red, green, blue and reserved: red is 8 bits at bit 0,
    // blue 8 bits at bit 16.
    const UINT8 colours[] = {8, 0, 8, 8, 8, 16, 8, 24};
    std::memcpy(&expected[38], colours, 8);
    expected[50] = 1;                          // page_count
    expected[54] = 1;                          // cap_flags
    EXPECT_EQ(b, expected);
    EXPECT_EQ(le32(b, 28), 3145728u);
}

TEST(DisplayTableFill, ByPixelFormat)
{
    struct row {
        const char *what;
        mode_under_test mode;
        UINT8 colours[8];
        UINT16 bpp, line_bytes;
        UINT32 fb_bytes;
    };
    // For bit masks, a colour's width runs from its lowest to its highest set bit, so 0x00FF00FF
    // gives 24, and the depth is the sum of the widths. The line length comes from the scan line,
    // not the width: 832 * 16 / 8 = 1664 for the 800-pixel mode. Wrapped values feed later steps:
    // 16384 * 4 = 65536 is stored as 0, which makes the size 0, and height 65537 is stored as 1,
    // giving 400 * 1.
    const row rows[] = {
        {"BGR 1920x1080", {PixelBlueGreenRedReserved8BitPerColor, 1920, 1080, 1920, 0x80000000},
         {8, 16, 8, 8, 8, 0, 8, 24}, 32, 7680, 8294400},
        {"unknown format counts as BGR", {7, 640, 480, 640, 0x80000000}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 2560,
         480 * 2560},
        {"RGB 565", {PixelBitMask, 800, 600, 832, 0x80000000, {0xF800, 0x07E0, 0x001F, 0}},
         {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1664, 600 * 1664},
        {"bit mask sums the widths, not the span", {PixelBitMask, 100, 10, 100, 0, {0xFF000000, 0xFF00, 0xFF, 0}},
         {8, 24, 8, 8, 8, 0, 0, 0}, 24, 300, 3000},
        {"clear bits inside a mask count", {PixelBitMask, 10, 10, 10, 0, {0x00FF00FF, 0, 0, 0}},
         {24, 0, 0, 0, 0, 0, 0, 0}, 24, 30, 300},
        {"all masks empty", {PixelBitMask, 1024, 768, 1024, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
        {"line length wraps at 16 bits", {PixelRedGreenBlueReserved8BitPerColor, 16384, 2, 16384, 0},
         {8, 0, 8, 8, 8, 16, 8, 24}, 32, 0, 0},
        {"width wraps at 16 bits", {PixelBlueGreenRedReserved8BitPerColor, 70000, 2, 100, 0},
         {8, 16, 8, 8, 8, 0, 8, 24}, 32, 400, 800},
        {"size from the stored, wrapped height", {PixelRedGreenBlueReserved8BitPerColor, 100, 65537, 100, 0},
         {8, 0, 8, 8, 8, 16, 8, 24}, 32, 400, 400},
    };
    // Bytes that no field owns, and fb_base_high with a base below 4 GiB.
    const size_t unwritten[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 32, 33, 34, 35,
                                46, 47, 48, 49, 52, 53, 58, 59, 60, 61, 62, 63};
    // Taken by reference because a row holds a mode_under_test, which cannot be copied.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<UINT8> b = bytes_of(filled(r.mode));
        EXPECT_EQ(std::vector<UINT8>(b.begin() + 38, b.begin() + 46), std::vector<UINT8>(r.colours, r.colours + 8));
        EXPECT_EQ(le16(b, 22), r.bpp);
        EXPECT_EQ(le16(b, 36), r.line_bytes);
        EXPECT_EQ(le32(b, 28), r.fb_bytes);
        // The cast repeats the 16-bit truncation of the table's field: 70000 is expected as 4464.
        EXPECT_EQ(le16(b, 18), UINT16(r.mode.info.HorizontalResolution));
        EXPECT_EQ(le16(b, 20), UINT16(r.mode.info.VerticalResolution));
        EXPECT_EQ(b[15], 0x70);
        EXPECT_EQ(le16(b, 50), 1);
        EXPECT_EQ(le32(b, 54), 1u);
        for (size_t at : unwritten)
            EXPECT_EQ(b[at], 0) << "byte " << at;
    }
}

TEST(DisplayTableFill, FramebufferAbove4GiB)
{
    // The base is 8 * 2^32, so the low half is 0 and the high half 8. The flags become 3 instead
    // of 1: the second bit goes with a non-zero high half.
    mode_under_test m(PixelRedGreenBlueReserved8BitPerColor, 640, 480, 640, 0x800000000ull);
    std::vector<UINT8> b = bytes_of(filled(m));
    EXPECT_EQ(le32(b, 24), 0u);
    EXPECT_EQ(le32(b, 58), 8u);
    EXPECT_EQ(le32(b, 54), 3u);

    // With its masks left empty this mode has depth 0, yet the address is still split the same
    // way: 0x12 above, 0x34567890 below.
    mode_under_test m2(PixelBitMask, 640, 480, 640, 0x1234567890ull);
    b = bytes_of(filled(m2));
    EXPECT_EQ(le32(b, 24), 0x34567890u);
    EXPECT_EQ(le32(b, 58), 0x12u);
    EXPECT_EQ(le32(b, 54), 3u);
}

// ---- installation and removal -------------------------------------------

struct DisplayTableInstall : FirmwareTest {};

TEST_F(DisplayTableInstall, CreatedZeroedAndInstalled)
{
    display_info_table *t = efi_create_display_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), t);
    // Creation leaves the contents blank; filling is a separate step on the returned pointer.
    EXPECT_EQ(bytes_of(*t), std::vector<UINT8>(64, 0));
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].size, 64u);
    // The kernel reads the table after boot services end, and this memory type is kept for the
    // operating system until it has finished with it.
    EXPECT_EQ(pool[0].type, UINT32(EfiACPIReclaimMemory));

    efi_remove_display_table(t);
    // Removal has two halves, the configuration table entry and the pool block; dropping just one
    // would leave a dangling entry or a leak.
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(DisplayTableInstall, FailedAllocationGivesNothing)
{
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_create_display_table(), nullptr);
    // The failure has to end creation before the install call, since installing a null table means
    // removal in UEFI.
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(DisplayTableInstall, FailedInstallFreesThePool)
{
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_create_display_table(), nullptr);
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks());
    EXPECT_EQ(fw.output(), "");
}

TEST_F(DisplayTableInstall, RefusedRemovalKeepsTheTableWhole)
{
    display_info_table *t = efi_create_display_table();
    ASSERT_NE(t, nullptr);
    fw.fail("InstallConfigurationTable", EFI_NOT_FOUND);
    efi_remove_display_table(t);
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), t);
    EXPECT_TRUE(fw.pool_info(t).has_value()) << "the entry points at a live block";
    EXPECT_EQ(fw.count("FreePool"), 0u);
}

TEST_F(DisplayTableInstall, RemovingNothingTouchesNothing)
{
    // Null is what a failed creation returns, so a caller can pass that result on without a check.
    efi_remove_display_table(nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    EXPECT_EQ(fw.count("FreePool"), 0u);
}

// ---- choice of the graphics output ---------------------------------------

struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    mode_under_test mode;
    explicit fake_gop(UINT32 format, UINT64 base = 0x80000000, UINT32 width = 800)
        : mode(format, width, 600, width, base)
    {
        // The protocol points into this object, so the fake has to stay alive and in place while
        // it is registered.
        protocol.Mode = &mode.mode;
    }
};

int marker; // the console-out marker's interface; only its presence counts

struct GraphicsChoice : FirmwareTest {
    display_info_table table{};
    EFI_HANDLE add(fake_gop &gop, bool console)
    {
        // A null handle asks for a new one, so each output sits on its own handle. The marker must
        // go on that same handle to count for this output.
        EFI_HANDLE h = fw.install_protocol(nullptr, &gop.protocol);
        if (console)
            fw.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &marker);
        return h;
    }
};

TEST_F(GraphicsChoice, NoGraphicsOutputIsNotFound)
{
    EXPECT_EQ(efi_configure_display(&table), EFI_NOT_FOUND);
    EXPECT_EQ(bytes_of(table), std::vector<UINT8>(64, 0));
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoice, FailedHandleSearchIsPassedOn)
{
    fake_gop a(PixelRedGreenBlueReserved8BitPerColor);
    add(a, false);
    fw.fail("LocateHandleBuffer", EFI_DEVICE_ERROR);
    // The search's own error comes back instead of being turned into EFI_NOT_FOUND.
    EXPECT_EQ(efi_configure_display(&table), EFI_DEVICE_ERROR);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoice, OnlyBltOutputsAreNotFound)
{
    // Neither format offers a linear framebuffer, and the console marker on the first does not
    // make up for that.
    fake_gop a(PixelBltOnly), b(PixelFormatMax);
    add(a, true);
    add(b, false);
    EXPECT_EQ(efi_configure_display(&table), EFI_NOT_FOUND);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoice, ConsoleDeviceWinsOverTheFirstUsable)
{
    // Each output has its own base address, which is how the result reveals the winner.
    fake_gop blt(PixelBltOnly, 0x10000000), first(PixelBitMask, 0x20000000), console(PixelBlueGreenRedReserved8BitPerColor, 0x30000000),
        later(PixelRedGreenBlueReserved8BitPerColor, 0x40000000);
    add(blt, true); // marked, but unusable
    add(first, false);
    add(console, true);
    add(later, true);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    // The marked but unusable output is passed over, the unmarked usable one gives way, and the
    // second marked one does not replace the first.
    EXPECT_EQ(table.fb_base_low, 0x30000000u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoice, FirstUsableWithoutAConsoleDevice)
{
    fake_gop blt(PixelBltOnly, 0x10000000), first(PixelBitMask, 0x20000000), second(PixelRedGreenBlueReserved8BitPerColor, 0x30000000);
    add(blt, false);
    add(first, false);
    add(second, false);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    // With no marker to prefer, the order of the handles decides among the usable outputs.
    EXPECT_EQ(table.fb_base_low, 0x20000000u);
    EXPECT_EQ(table.video_kind, display_kind_firmware_fb);
    EXPECT_TRUE(fw.no_leaks());
}

} // namespace
