// The "video" request carried out on a graphics output of several modes: the
// mode visitors and the scan, the requests and the modes they end in, the
// listing as the console shows it, and the key wait in virtual time.

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/graphics_output.h"
#include "entry/options.h"
#include "handover/display_table.h"
#include "handover/graphics.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

using mode_information = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// The format comes in as a plain number, so tests can build modes whose PixelFormat lies outside
// the enumeration, such as 7 or 0x80000000. The scan line is as long as the width, so the modes
// have no padding. Masks left out are all zero.
mode_information info_of(UINT32 format, UINT32 width, UINT32 height, EFI_PIXEL_BITMASK masks = {})
{
    mode_information info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
    info.PixelInformation = masks;
    info.PixelsPerScanLine = width;
    return info;
}

// The span runs from the lowest to the highest mask bit. Here bit 23 is the highest and bit 0 the
// lowest, which makes 24; the fourth mask, the reserved one, is zero and adds nothing.
constexpr EFI_PIXEL_BITMASK masks_24 = {0xFF0000, 0x00FF00, 0x0000FF, 0};
// The same colours as masks_24, but the reserved mask reaches bit 31 and so widens the span to 32.
constexpr EFI_PIXEL_BITMASK masks_32 = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000};
constexpr EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
// Two masks with a byte between them: the span is 24, the bits in use 16.
constexpr EFI_PIXEL_BITMASK masks_gap = {0xFF0000, 0, 0x0000FF, 0};

// A graphics output whose modes are a list; QueryMode hands out pool
// memory of the firmware, as real firmware does, and SetMode switches the
// current mode's information.  The protocol is the first member, so the
// services find their object from the pointer they are given.
struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    mode_information current{};
    std::vector<mode_information> modes;
    std::set<UINT32> failing_queries;
    bool poisons_on_failure = false;   // a failed QueryMode that writes poison into its outputs
    std::set<UINT32> empty_answers;    // success, but no information given
    // Any value but EFI_SUCCESS makes each set_mode call fail with it and leave the current mode
    // alone.
    EFI_STATUS set_status = EFI_SUCCESS;
    // Both lists are written before any check, so they hold refused and failed calls too, in call
    // order. An empty list therefore proves that the service was not called at all.
    std::vector<UINT32> queries, sets;

    // The list is moved into modes first, so everything after reads modes and not the emptied
    // parameter. A current_mode beyond the list throws from at(). The base goes into the frame
    // buffer address, by which a test can tell two outputs apart.
    fake_gop(std::vector<mode_information> list, UINT32 current_mode, UINT64 base = 0x80000000)
        : modes(std::move(list))
    {
        protocol.QueryMode = query_mode;
        protocol.SetMode = set_mode;
        protocol.Mode = &mode;
        mode.MaxMode = UINT32(modes.size());
        mode.Mode = current_mode;
        current = modes.at(current_mode);
        mode.Info = &current;
        mode.SizeOfInfo = sizeof(current);
        mode.FrameBufferBase = base;
    }
    fake_gop(const fake_gop &) = delete; // mode.Info points into this object

    static fake_gop &of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return *reinterpret_cast<fake_gop *>(self); }

    static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                        mode_information **info)
    {
        fake_gop &g = of(self);
        g.queries.push_back(number);
        if (number >= g.modes.size())
            return EFI_INVALID_PARAMETER;
        if (g.empty_answers.count(number) != 0)
            return EFI_SUCCESS;
        const bool fails = g.failing_queries.count(number) != 0;
        if (fails && g.poisons_on_failure) {
            *info = reinterpret_cast<mode_information *>(fake_firmware::poison_value);
            *size = fake_firmware::poison_value;
        }
        if (fails)
            return EFI_DEVICE_ERROR;
        void *p = nullptr;
        EFI_STATUS status = fake_firmware::current().boot_services()->AllocatePool(EfiBootServicesData,
                                                                                   sizeof(mode_information), &p);
        if (status != EFI_SUCCESS)
            return status;
        std::memcpy(p, &g.modes[number], sizeof(mode_information));
        *info = static_cast<mode_information *>(p);
        *size = sizeof(mode_information);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number)
    {
        fake_gop &g = of(self);
        g.sets.push_back(number);
        if (g.set_status != EFI_SUCCESS)
            return g.set_status;
        if (number >= g.modes.size())
            return EFI_UNSUPPORTED;
        // The number and the information change together, since the code under test reads both
        // through the protocol. On the two failure paths above neither has changed.
        g.mode.Mode = number;
        g.current = g.modes[number];
        return EFI_SUCCESS;
    }
};

// The defaults leave the request open: format -1 accepts any usable pixel format, and 0 bits
// accepts any depth.
video_request resolution(UINT32 width, UINT32 height, INT32 format = -1, UINT8 bits = 0)
{
    return video_request{video_request_resolution, width, height, format, bits};
}
// The number takes the second member, the one that resolution() fills with the width.
video_request mode_number(UINT32 n) { return video_request{video_request_mode, n, 0, 0, 0}; }
// For the kinds that carry no values: none, auto, list, and numbers that are no known kind.
video_request only(UINT32 kind) { return video_request{kind, 0, 0, 0, 0}; }

// The console writes every LF as CR LF.
std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// ---- the request match -----------------------------------------------------

TEST(ModeFitsRequest, ByResolutionFormatAndDepth)
{
    struct row {
        const char *what;
        video_request request;
        mode_information info;
        int fits;
    };
    // Each row changes little against its neighbours, so a failure points at one rule. Both 8-bit
    // colour formats count as 32 bits, their reserved byte included, while a bit mask mode counts
    // the span of its masks. Empty masks have no depth: they pass when any depth will do and fail
    // when 8 is asked.
    const row rows[] = {
        {"same size, any format", resolution(1024, 768), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 1},
        {"other width", resolution(1024, 768), info_of(PixelBlueGreenRedReserved8BitPerColor, 1023, 768), 0},
        {"other height", resolution(1024, 768), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 769), 0},
        {"width and height swapped", resolution(768, 1024), info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), 0},
        {"blt only never fits", resolution(1024, 768), info_of(PixelBltOnly, 1024, 768), 0},
        {"unknown format never fits", resolution(1024, 768), info_of(7, 1024, 768), 0},
        {"rgb asked, rgb mode", resolution(1024, 768, 0), info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), 1},
        {"rgb asked, bgr mode", resolution(1024, 768, 0), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 0},
        {"rgb asked, bit mask mode", resolution(1024, 768, 0), info_of(PixelBitMask, 1024, 768, masks_32), 0},
        {"bgr asked, bgr mode", resolution(1024, 768, 1), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 1},
        {"32 asked, rgb", resolution(1024, 768, -1, 32), info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), 1},
        {"32 asked, bgr", resolution(1024, 768, -1, 32), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 1},
        {"32 asked, masks spanning 32", resolution(1024, 768, -1, 32), info_of(PixelBitMask, 1024, 768, masks_32), 1},
        {"32 asked, masks spanning 24", resolution(1024, 768, -1, 32), info_of(PixelBitMask, 1024, 768, masks_24), 0},
        {"24 asked, masks spanning 24", resolution(1024, 768, -1, 24), info_of(PixelBitMask, 1024, 768, masks_24), 1},
        {"24 asked, bgr", resolution(1024, 768, -1, 24), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 0},
        {"24 asked, masks with a gap count their span", resolution(1024, 768, -1, 24),
         info_of(PixelBitMask, 1024, 768, masks_gap), 1},
        {"16 asked, masks with a gap do not count their bits", resolution(1024, 768, -1, 16),
         info_of(PixelBitMask, 1024, 768, masks_gap), 0},
        {"16 asked, 565", resolution(1024, 768, -1, 16), info_of(PixelBitMask, 1024, 768, masks_565), 1},
        {"any depth, empty masks", resolution(1024, 768), info_of(PixelBitMask, 1024, 768), 1},
        {"8 asked, empty masks", resolution(1024, 768, -1, 8), info_of(PixelBitMask, 1024, 768), 0},
        {"rgb and 32 together", resolution(1024, 768, 0, 32), info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The visitor takes the request from this global and not from its arguments, so it must be
        // set before each call.
        opt_video = r.request;
        EXPECT_EQ(efi_mode_fits_request(&r.info, 0, 0), r.fits);
        // Neither the mode number nor the context plays a part.
        EXPECT_EQ(efi_mode_fits_request(&r.info, 9, 0x1234), r.fits);
    }
    // This is a plain TEST without a fixture, and the last row's request would otherwise stay in
    // the global for whatever test runs next.
    efi_reset_boot_options();
}

// ---- the largest mode --------------------------------------------------------

TEST(KeepLargestMode, AreaFirstThenDepthThenTheLowerNumber)
{
    struct row {
        const char *what;
        std::vector<mode_information> modes;
        // Mode number, pixel area and bits per pixel, in that order.
        largest_mode_tracker expected;
    };
    // In the equal-area case mode 0 sets the mark at 24 bits, mode 1 with 16 bits does not
    // displace it, and mode 2 with 32 bits does. In the area case 2000x100 is only 200000 pixels
    // and loses to 800x600 with 480000, although it is wider.
    const row rows[] = {
        {"larger area wins",
         {info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768),
          info_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600)},
         {1, 1024 * 768, 32}},
        {"equal area, more bits win",
         {info_of(PixelBitMask, 1920, 1080, masks_24), info_of(PixelBitMask, 1920, 1080, masks_565),
          info_of(PixelBlueGreenRedReserved8BitPerColor, 1920, 1080)},
         {2, 1920 * 1080, 32}},
        {"a full tie keeps the earlier mode",
         {info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768)},
         {0, 1024 * 768, 32}},
        {"unusable modes are passed over however large",
         {info_of(PixelBitMask, 640, 480, masks_565), info_of(PixelBltOnly, 4096, 2160), info_of(9, 4096, 2160)},
         {0, 640 * 480, 16}},
        {"area is the area, not the width",
         {info_of(PixelBlueGreenRedReserved8BitPerColor, 2000, 100), info_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600)},
         {1, 800 * 600, 32}},
        {"nothing usable leaves the tracker zero", {info_of(PixelBltOnly, 1024, 768)}, {0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The tracker has to start at zero: the first usable mode then beats an area of 0, and a
        // list without usable modes leaves mode number 0.
        largest_mode_tracker tracker{};
        // The loop plays the part of the scan: it passes the tracker's address as the context and
        // numbers the modes upwards, on which the tie rule depends. The answer is always 0, which
        // is even, so a real scan would go through the whole list.
        for (UINT32 n = 0; n < r.modes.size(); n++)
            EXPECT_EQ(efi_keep_largest_mode(&r.modes[n], n, reinterpret_cast<UINTN>(&tracker)), 0);
        EXPECT_EQ(tracker.mode_number, r.expected.mode_number);
        EXPECT_EQ(tracker.pixel_area, r.expected.pixel_area);
        EXPECT_EQ(tracker.bits_per_pixel, r.expected.bits_per_pixel);
    }
}

// ---- the scan ----------------------------------------------------------------

struct ModeScan : FirmwareTest {
    struct visit {
        UINT32 number;
        UINT32 width;
        UINTN context;
    };
    // Static because the visitor is a plain function pointer and cannot reach the fixture object.
    // Being static, the lists also survive from test to test, which is why the constructor empties
    // them.
    static inline std::vector<visit> visits;
    static inline std::vector<int> answers; // by mode number; 0 beyond the list

    static int recording_visitor(const mode_information *info, UINT32 number, UINTN context)
    {
        visits.push_back({number, info->HorizontalResolution, context});
        // Only the low bit of the answer matters to the scan, so the 0 given beyond the list means
        // "go on".
        return number < answers.size() ? answers[number] : 0;
    }

    // The scan is handed the protocol pointer directly, so this output is never installed in the
    // firmware. It is built after the FirmwareTest base, whose pool query_mode allocates from.
    fake_gop gop{{info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480),
                  info_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600),
                  info_of(PixelBltOnly, 1024, 768),
                  info_of(PixelBitMask, 1280, 1024, masks_24)},
                 0};

    ModeScan()
    {
        visits.clear();
        answers.clear();
    }
};

TEST_F(ModeScan, FirstOddAnswerSelectsItsMode)
{
    answers = {0, 2, 3, 1}; // 2 is even and goes on; 3 is odd and stops
    // The result is the number of the mode that was visited, 2, and not the answer 3 that stopped
    // the scan.
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 77), 2u);
    ASSERT_EQ(visits.size(), 3u);
    for (UINT32 n = 0; n < 3; n++) {
        EXPECT_EQ(visits[n].number, n);
        EXPECT_EQ(visits[n].width, gop.modes[n].HorizontalResolution);
        EXPECT_EQ(visits[n].context, 77u);
    }
    // Mode 3 is missing here: the scan must stop before the next query, not merely ignore what
    // follows.
    EXPECT_EQ(gop.queries, (std::vector<UINT32>{0, 1, 2}));
    // Stopping early must not skip freeing the information of the mode that was chosen.
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(ModeScan, NoOddAnswerGivesTheContextsLow32Bits)
{
    // A negative answer follows the same low-bit rule: -2 is even and does not stop the scan.
    answers = {0, 2, 4, -2};
    // 0x500000007 has 5 in its upper half and 7 in its lower, and only the lower half fits the
    // 32-bit result. Callers use this to pass the number to fall back on as the context.
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 0x500000007ull), 7u);
    EXPECT_EQ(visits.size(), 4u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(ModeScan, ModesThatCannotBeQueriedAreNotVisited)
{
    gop.failing_queries = {0, 2};
    // Modes 0 and 2 would stop the scan if they were visited, so a result of 9, the context, shows
    // that they were passed over.
    answers = {1, 0, 1, 0};
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 9), 9u);
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[0].number, 1u);
    EXPECT_EQ(visits[1].number, 3u);
    EXPECT_EQ(gop.queries, (std::vector<UINT32>{0, 1, 2, 3}));
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(ModeScan, OutputsOfAFailedQueryAreNeitherReadNorFreed)
{
    gop.failing_queries = {1};
    gop.poisons_on_failure = true;
    answers = {0, 1, 0, 0};
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 5), 5u);
    EXPECT_EQ(visits.size(), 3u);
    EXPECT_EQ(fw.count("FreePool"), 3u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(ModeScan, SuccessWithoutInformationIsNotVisited)
{
    gop.empty_answers = {1};
    // Mode 1 would answer with an odd number, so a visit to it would give 1 and not the context 6.
    answers = {0, 1, 0, 0};
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 6), 6u);
    ASSERT_EQ(visits.size(), 3u);
    EXPECT_EQ(visits[1].number, 2u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(ModeScan, NoModesVisitsNothing)
{
    // The list still holds four modes; only the count tells the scan how far to go.
    gop.mode.MaxMode = 0;
    answers = {1};
    EXPECT_EQ(efi_scan_display_modes(&gop.protocol, recording_visitor, 3), 3u);
    EXPECT_TRUE(visits.empty());
    EXPECT_TRUE(gop.queries.empty());
}

TEST_F(ModeScan, MaxModeIsReadOnce)
{
    // A firmware that shrinks its list while it is walked: the walk keeps
    // to the count it started with.
    static fake_gop *walked;
    // The visitor must convert to a plain function pointer and so cannot capture. It reaches the
    // output through this static pointer, which is set anew on each run.
    walked = &gop;
    auto shrinking = [](const mode_information *, UINT32, UINTN) {
        // Done from the first visit on. A scan that read MaxMode again in its loop condition would
        // end after mode 0 and query one mode instead of four.
        walked->mode.MaxMode = 1;
        return 0;
    };
    (void)efi_scan_display_modes(&gop.protocol, shrinking, 0);
    EXPECT_EQ(gop.queries, (std::vector<UINT32>{0, 1, 2, 3}));
    EXPECT_TRUE(fw.no_leaks());
}

// ---- a mode line -----------------------------------------------------------

struct ModeLine : FirmwareTest {};

TEST_F(ModeLine, AsTheConsoleShowsIt)
{
    struct row {
        mode_information info;
        UINT32 number;
        UINTN current;
        const char *line;
    };
    // The number is padded to three columns, and a longer one such as 4096 pushes the rest to the
    // right. The star and the dash have a column each, so mode 2, both current and unusable, shows
    // "*-". A bit mask mode ends in its span in bits, and with empty masks nothing follows the
    // last dash.
    const row rows[] = {
        {info_of(PixelRedGreenBlueReserved8BitPerColor, 640, 480), 0, 0, "Mode   0 * : Resolution 640x480-rgb\n"},
        {info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), 1, 0, "Mode   1   : Resolution 1024x768-bgr\n"},
        {info_of(PixelBltOnly, 800, 600), 2, 2, "Mode   2 *-: Resolution 800x600-blt\n"},
        {info_of(4, 800, 600), 3, 0, "Mode   3  -: Resolution 800x600-xxx\n"},
        {info_of(0x80000000u, 800, 600), 3, 0, "Mode   3   : Resolution 800x600-xxx\n"}, // signed: below 3
        {info_of(PixelBitMask, 1024, 768, masks_24), 4, 0, "Mode   4   : Resolution 1024x768-24\n"},
        {info_of(PixelBitMask, 1024, 768, masks_565), 5, 0, "Mode   5   : Resolution 1024x768-16\n"},
        {info_of(PixelBitMask, 1024, 768, masks_gap), 5, 0, "Mode   5   : Resolution 1024x768-24\n"},
        {info_of(PixelBitMask, 1024, 768), 6, 0, "Mode   6   : Resolution 1024x768-\n"},
        {info_of(PixelBlueGreenRedReserved8BitPerColor, 1, 1), 123, 123, "Mode 123 * : Resolution 1x1-bgr\n"},
        {info_of(PixelBlueGreenRedReserved8BitPerColor, 1, 1), 4096, 0, "Mode 4096   : Resolution 1x1-bgr\n"},
        // Only the low 32 bits of the context name the current mode.
        {info_of(PixelBlueGreenRedReserved8BitPerColor, 1, 1), 7, 0x100000007ull, "Mode   7 * : Resolution 1x1-bgr\n"},
    };
    log_threshold = 3; // "quiet" hides errors, not the listing
    for (const row &r : rows) {
        fw.clear_output();
        // The visitor returns 0 for every mode, so a listing never ends the scan early.
        EXPECT_EQ(efi_print_mode_line(&r.info, r.number, r.current), 0);
        EXPECT_EQ(fw.output(), crlf(r.line));
    }
}

// ---- requests carried out -------------------------------------------------

std::vector<mode_information> standard_modes()
{
    // The list is built so that each rule has something to decide. 1024x768 appears five times
    // with different layouts and depths, and the largest mode, 1280x1024, is blt only and must
    // never win. The rows of the tests below count on these positions.
    return {
        info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480),  // 0
        info_of(PixelRedGreenBlueReserved8BitPerColor, 800, 600),  // 1, current
        info_of(PixelBitMask, 1024, 768, masks_24),                // 2
        info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), // 3
        info_of(PixelRedGreenBlueReserved8BitPerColor, 1024, 768), // 4
        info_of(PixelBltOnly, 1280, 1024),                         // 5
        info_of(PixelBitMask, 1024, 768, masks_32),                // 6
        info_of(PixelBitMask, 1024, 768, masks_565),               // 7
    };
}

struct GraphicsRequest : FirmwareTest {
    display_info_table table{};
    // The output starts in mode 1, which is neither the first nor the largest, so staying put,
    // falling back to 0 and choosing the best mode can all be told apart.
    fake_gop gop{standard_modes(), 1};
    GraphicsRequest() { fw.install_protocol(nullptr, &gop.protocol); }
};

TEST_F(GraphicsRequest, EachRequestEndsInItsMode)
{
    struct row {
        const char *what;
        video_request request;
        UINT32 mode;
        // For a resolution the list ends at the mode that fits, since the scan stops there; a
        // request that finds nothing has gone through all eight. An empty list means that the
        // answer came from the current mode or the range check alone.
        std::vector<UINT32> queries; // of the chosen output; listing not included here
        const char *message;
    };
    // In the auto row the blt-only 1280x1024 is skipped, which leaves the five modes of 1024x768.
    // Of these 3, 4 and 6 have 32 bits, and 3 is the lowest. For 800x600 in bgr the current mode
    // is rgb and does not fit, and since the scan finds no other, mode 1 stays.
    const row rows[] = {
        {"no request", only(video_request_none), 1, {}, ""},
        {"a kind beyond the five", only(9), 1, {}, ""},
        {"mode= the current mode queries nothing", mode_number(1), 1, {}, ""},
        {"mode= another usable mode", mode_number(3), 3, {3}, ""},
        {"mode= a bit mask mode", mode_number(7), 7, {7}, ""},
        {"mode= MaxMode", mode_number(8), 1, {}, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode= far beyond", mode_number(0xFFFFFFFF), 1, {}, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode= a blt-only mode", mode_number(5), 1, {5}, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"current mode already fits", resolution(800, 600), 1, {}, ""},
        {"current mode fits rgb", resolution(800, 600, 0, 32), 1, {}, ""},
        {"nothing else at 800x600 in bgr", resolution(800, 600, 1), 1, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"lowest fitting mode", resolution(1024, 768), 2, {0, 1, 2}, ""},
        {"rgb only", resolution(1024, 768, 0), 4, {0, 1, 2, 3, 4}, ""},
        {"bgr only", resolution(1024, 768, 1), 3, {0, 1, 2, 3}, ""},
        {"24 bits: the bit mask mode", resolution(1024, 768, -1, 24), 2, {0, 1, 2}, ""},
        {"32 bits: the first of bgr, rgb and 32-bit masks", resolution(1024, 768, -1, 32), 3, {0, 1, 2, 3}, ""},
        {"16 bits", resolution(1024, 768, -1, 16), 7, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"only a blt-only mode has the size", resolution(1280, 1024), 1, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"no mode has the size", resolution(1920, 1080), 1, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"auto: largest area, then most bits, then lowest number", only(video_request_auto), 3,
         {0, 1, 2, 3, 4, 5, 6, 7}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one output, and an earlier row may have switched it. The number and the
        // information have to be put back together, because set_mode changes both.
        gop.mode.Mode = 1;
        gop.current = gop.modes[1];
        gop.queries.clear();
        gop.sets.clear();
        std::memset(&table, 0, sizeof(table));
        fw.clear_output();
        opt_video = r.request;

        // A request that cannot be met is no failure of the call: the output keeps its mode and
        // the table is still filled in.
        ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
        EXPECT_EQ(gop.mode.Mode, r.mode);
        // Every row that ends in mode 1 must get there without any SetMode call, since setting the
        // mode already in use counts as a needless switch.
        EXPECT_EQ(gop.sets, r.mode == 1 ? std::vector<UINT32>{} : std::vector<UINT32>{r.mode});
        EXPECT_EQ(gop.queries, r.queries);
        EXPECT_EQ(fw.output(), crlf(r.message));
        // The table describes the mode the output ended in.
        EXPECT_EQ(table.width_px, gop.modes[r.mode].HorizontalResolution);
        EXPECT_EQ(table.height_px, gop.modes[r.mode].VerticalResolution);
        EXPECT_EQ(table.video_kind, display_kind_firmware_fb);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(GraphicsRequest, RequestedModeThatCannotBeQueried)
{
    gop.failing_queries = {3};
    gop.poisons_on_failure = true; // which is neither read nor freed
    opt_video = mode_number(3);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, 1u);
    EXPECT_TRUE(gop.sets.empty());
    EXPECT_EQ(fw.output(), crlf("EFI stub: ERROR: Couldn't get mode information\n"));
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsRequest, RequestedModeAnsweredWithoutInformation)
{
    // QueryMode reports success here, so the status alone is not enough: the information pointer
    // has to be checked as well before it is read.
    gop.empty_answers = {3};
    opt_video = mode_number(3);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, 1u);
    EXPECT_TRUE(gop.sets.empty());
    EXPECT_EQ(fw.output(), crlf("EFI stub: ERROR: Couldn't get mode information\n"));
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsRequest, ErrorsHideUnderQuiet)
{
    log_threshold = 3;
    // Both requests are refused before SetMode is reached; the failing set_status below covers the
    // error that comes after it.
    const video_request requests[] = {mode_number(8), mode_number(5)};
    for (const video_request &r : requests) {
        opt_video = r;
        ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
        EXPECT_EQ(gop.mode.Mode, 1u);
    }
    gop.set_status = EFI_DEVICE_ERROR;
    opt_video = mode_number(3);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    // The output is not cleared between the calls, so this one check covers all three errors.
    EXPECT_EQ(fw.output(), "");
}

TEST_F(GraphicsRequest, ErrorsShowJustAboveTheirLevel)
{
    struct row {
        const char *what;
        // Sets up the failure and also stores the request, since the request is a global and not a
        // parameter of the call.
        std::function<void(fake_firmware &, fake_gop &)> arrange;
        const char *message;
    };
    const row rows[] = {
        {"mode beyond the list", [](fake_firmware &, fake_gop &) { opt_video = mode_number(8); },
         "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode not queried",
         [](fake_firmware &, fake_gop &g) {
             g.failing_queries = {3};
             opt_video = mode_number(3);
         },
         "EFI stub: ERROR: Couldn't get mode information\n"},
        {"mode unusable", [](fake_firmware &, fake_gop &) { opt_video = mode_number(5); },
         "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"mode not set",
         [](fake_firmware &, fake_gop &g) {
             g.set_status = EFI_DEVICE_ERROR;
             opt_video = mode_number(3);
         },
         "EFI stub: ERROR: Failed to set requested mode\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Without this the failing query of the second row would still hold in the last one, which
        // also asks for mode 3 and would then report the query and never reach SetMode.
        gop.failing_queries.clear();
        gop.set_status = EFI_SUCCESS;
        fw.clear_output();
        r.arrange(fw, gop);
        // One above the 3 used for "quiet": the lowest threshold at which these errors appear.
        log_threshold = 4;
        ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
        EXPECT_EQ(fw.output(), crlf(r.message));
    }
}

TEST_F(GraphicsRequest, BufferPointerOfAFailedSearchIsNeitherUsedNorFreed)
{
    // The failed search leaves poison in the count and the buffer pointer.
    ASSERT_TRUE(fw.poison_failed_outputs());
    fw.fail("LocateHandleBuffer", EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_configure_display(&table), EFI_DEVICE_ERROR);
    EXPECT_TRUE(gop.queries.empty());
    EXPECT_EQ(fw.count("HandleProtocol"), 0u);
    EXPECT_EQ(fw.count("FreePool"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsRequest, FailedSetModeKeepsTheOldModeInTheTable)
{
    gop.set_status = EFI_DEVICE_ERROR;
    // Three ways to SetMode: auto picks mode 3, the second names mode 0, and the resolution in rgb
    // finds mode 4 by the scan. Each must report the same error and stay in mode 1.
    const video_request requests[] = {only(video_request_auto), mode_number(0), resolution(1024, 768, 0)};
    for (const video_request &r : requests) {
        // Cleared so that the 800 and 600 below must come from this call and not from the one
        // before.
        std::memset(&table, 0, sizeof(table));
        fw.clear_output();
        opt_video = r;
        ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
        EXPECT_EQ(fw.output(), crlf("EFI stub: ERROR: Failed to set requested mode\n"));
        EXPECT_EQ(gop.mode.Mode, 1u);
        EXPECT_EQ(table.width_px, 800);
        EXPECT_EQ(table.height_px, 600);
        EXPECT_EQ(table.red_shift, 0); // rgb, the old mode's layout
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(GraphicsRequest, AutoWithNoModeQueriedFallsToModeZero)
{
    // No mode is ever visited, so the tracker keeps its zeros and its mode number 0 is taken as
    // the choice. SetMode does not depend on the failing queries and succeeds.
    gop.failing_queries = {0, 1, 2, 3, 4, 5, 6, 7};
    opt_video = only(video_request_auto);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(gop.sets, std::vector<UINT32>{0});
    EXPECT_EQ(table.width_px, 640);
    EXPECT_EQ(fw.output(), "");

    // Already in mode 0: nothing to set.
    gop.sets.clear();
    // The choice is 0 again, but it is now the current mode, so SetMode must be left out.
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_TRUE(gop.sets.empty());
    EXPECT_TRUE(fw.no_leaks());
}

// ---- choice of the output under a request -----------------------------------

struct GraphicsChoiceUnderRequest : FirmwareTest {
    display_info_table table{};
};

// Only its address is used, as the interface installed for the console GUID; nothing depends on
// the value.
int console_marker;

TEST_F(GraphicsChoiceUnderRequest, OnlyTheChosenOutputIsTouched)
{
    // The two outputs have the same modes and differ only in their base address, which is how the
    // table shows the one it was filled from.
    fake_gop first{standard_modes(), 1, 0x10000000}, console{standard_modes(), 1, 0x20000000};
    fw.install_protocol(nullptr, &first.protocol);
    EFI_HANDLE h = fw.install_protocol(nullptr, &console.protocol);
    // Installed on the second output's handle. Having the console GUID beside the graphics
    // protocol makes that output win over the one installed first.
    fw.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker);
    opt_video = only(video_request_auto);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_TRUE(first.queries.empty());
    EXPECT_TRUE(first.sets.empty());
    EXPECT_EQ(console.sets, std::vector<UINT32>{3});
    EXPECT_EQ(table.fb_base_low, 0x20000000u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoiceUnderRequest, AutoPrefersDepthAtEqualArea)
{
    // Mode 3 has the largest area but is blt only. At 1920x1080 modes 2, 4, 5 and 6 have 24, 16,
    // 32 and 32 bits, so 5 wins over 2 by depth and over 6 by its lower number.
    fake_gop gop{{info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480),
                  info_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600),
                  info_of(PixelBitMask, 1920, 1080, masks_24),
                  info_of(PixelBltOnly, 3840, 2160),
                  info_of(PixelBitMask, 1920, 1080, masks_565),
                  info_of(PixelBlueGreenRedReserved8BitPerColor, 1920, 1080),
                  info_of(PixelRedGreenBlueReserved8BitPerColor, 1920, 1080)},
                 0};
    fw.install_protocol(nullptr, &gop.protocol);
    opt_video = only(video_request_auto);
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(gop.sets, std::vector<UINT32>{5});
    EXPECT_EQ(table.width_px, 1920);
    EXPECT_EQ(table.blue_shift, 0); // bgr
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsChoiceUnderRequest, NoUsableOutputListsNothing)
{
    // The output is judged by its current mode. Mode 1 could be used, but with mode 0 current and
    // blt only the output is not chosen, and even a request for mode 1 does not reach it.
    fake_gop blt{{info_of(PixelBltOnly, 800, 600), info_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600)}, 0};
    fw.install_protocol(nullptr, &blt.protocol);
    const video_request requests[] = {only(video_request_list), only(video_request_auto), mode_number(1)};
    for (const video_request &r : requests) {
        opt_video = r;
        EXPECT_EQ(efi_configure_display(&table), EFI_NOT_FOUND);
        EXPECT_EQ(fw.output(), "");
        EXPECT_TRUE(blt.queries.empty());
        EXPECT_TRUE(blt.sets.empty());
        // Neither a timer nor a stall: without an output the list request must not hold up the
        // boot for a key.
        EXPECT_EQ(fw.count("CreateEvent") + fw.count("Stall"), 0u);
        EXPECT_TRUE(fw.no_leaks());
    }
}

// ---- the listing -----------------------------------------------------------

struct GraphicsListing : FirmwareTest {
    display_info_table table{};
    GraphicsListing() { opt_video = only(video_request_list); }
};

// The last number in the heading is MaxMode - 1. The two tests that compare with this text need an
// output of exactly these three modes with mode 1 current.
constexpr char three_mode_listing[] = "Available graphics modes are 0-2\n"
                                      "  * = current mode\n"
                                      "  - = unusable mode\n"
                                      "Mode   0   : Resolution 640x480-bgr\n"
                                      "Mode   1 * : Resolution 1024x768-bgr\n"
                                      "Mode   2  -: Resolution 800x600-blt\n"
                                      "\n"
                                      "Press any key to continue (or wait 10 seconds)\n";

TEST_F(GraphicsListing, ByteForByteAndAKeyGoesOnAtOnce)
{
    fake_gop gop{{info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480),
                  info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), info_of(PixelBltOnly, 800, 600)},
                 1};
    fw.install_protocol(nullptr, &gop.protocol);
    // The key arrives 2.5 seconds into virtual time, so a wait that ends with the key leaves the
    // clock at 2500000 and not at the full ten seconds.
    fw.queue_key(EFI_INPUT_KEY{0, u'q'}, 2'500'000);

    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(fw.output(), crlf(three_mode_listing));
    EXPECT_EQ(fw.now_us(), 2'500'000u);
    EXPECT_EQ(fw.keys_pending(), 0u); // the key was read
    EXPECT_TRUE(fw.stalls().empty());
    EXPECT_TRUE(gop.sets.empty());
    EXPECT_EQ(table.width_px, 1024);
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsListing, NoKeyWaitsTenSeconds)
{
    fake_gop gop{{info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480),
                  info_of(PixelBlueGreenRedReserved8BitPerColor, 1024, 768), info_of(PixelBltOnly, 800, 600)},
                 1};
    fw.install_protocol(nullptr, &gop.protocol);
    log_threshold = 3; // the listing shows under "quiet" too
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(fw.output(), crlf(three_mode_listing));
    EXPECT_EQ(fw.now_us(), 10'000'000u);
    // The ten seconds pass in the timer wait. Stall is only the substitute when that wait fails.
    EXPECT_TRUE(fw.stalls().empty());
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(GraphicsListing, BitMaskModesAndModesThatCannotBeQueried)
{
    fake_gop gop{{info_of(PixelBitMask, 1024, 768, masks_24), info_of(PixelBitMask, 1024, 768),
                  info_of(PixelRedGreenBlueReserved8BitPerColor, 1, 1), info_of(6, 320, 200),
                  info_of(PixelRedGreenBlueReserved8BitPerColor, 1920, 1080)},
                 4};
    // Mode 2 gets no line, but the heading still says 0-4 and the later modes keep their numbers.
    gop.failing_queries = {2};
    fw.install_protocol(nullptr, &gop.protocol);
    fw.queue_key(u' ');
    ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
    EXPECT_EQ(fw.output(), crlf("Available graphics modes are 0-4\n"
                                "  * = current mode\n"
                                "  - = unusable mode\n"
                                "Mode   0   : Resolution 1024x768-24\n"
                                "Mode   1   : Resolution 1024x768-\n"
                                "Mode   3  -: Resolution 320x200-xxx\n"
                                "Mode   4 * : Resolution 1920x1080-rgb\n"
                                "\n"
                                "Press any key to continue (or wait 10 seconds)\n"));
    EXPECT_TRUE(fw.no_leaks());
}

TEST(GraphicsListingWait, FailedWaitStallsTenSeconds)
{
    struct row {
        const char *what;
        // Breaks one step of the key wait. It runs after the output has been installed, so the
        // listing itself comes out whole in every row.
        std::function<void(fake_firmware &)> break_it;
        int32_t threshold;
        const char *message;
    };
    constexpr char error[] = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
    // The threshold hides only the error line: at 3 the message is gone, but the listing and the
    // stall remain. The last row reaches the key and then cannot read it.
    const row rows[] = {
        {"no console input", [](fake_firmware &f) { f.set_console_in(false); }, 5, error},
        {"no console input, quiet", [](fake_firmware &f) { f.set_console_in(false); }, 3, ""},
        {"no console input, just above the error level", [](fake_firmware &f) { f.set_console_in(false); }, 4,
         error},
        {"no timer", [](fake_firmware &f) { f.fail("CreateEvent", EFI_OUT_OF_RESOURCES); }, 5, error},
        {"timer not set", [](fake_firmware &f) { f.fail("SetTimer", EFI_INVALID_PARAMETER); }, 5, error},
        {"wait fails", [](fake_firmware &f) { f.fail("WaitForEvent", EFI_INVALID_PARAMETER); }, 5, error},
        {"key unreadable", [](fake_firmware &f) {
             f.queue_key(u'k');
             f.fail("ReadKeyStroke", EFI_DEVICE_ERROR);
         }, 5, error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_firmware fresh; // one firmware per case: time starts at 0
        // Without a fixture the options carry over from row to row, so they are reset before this
        // row's request and threshold are stored.
        efi_reset_boot_options();
        opt_video = only(video_request_list);
        log_threshold = r.threshold;
        fake_gop gop{{info_of(PixelBlueGreenRedReserved8BitPerColor, 640, 480)}, 0};
        fresh.install_protocol(nullptr, &gop.protocol);
        r.break_it(fresh);
        display_info_table table{};

        ASSERT_EQ(efi_configure_display(&table), EFI_SUCCESS);
        const std::string listing = crlf("Available graphics modes are 0-0\n"
                                         "  * = current mode\n"
                                         "  - = unusable mode\n"
                                         "Mode   0 * : Resolution 640x480-bgr\n"
                                         "\n"
                                         "Press any key to continue (or wait 10 seconds)\n");
        EXPECT_EQ(fresh.output(), listing + crlf(r.message));
        // Exactly one stall, for the whole ten seconds in microseconds. Where the failure comes
        // after a timer was created, that timer must not add any waiting of its own.
        EXPECT_EQ(fresh.stalls(), std::vector<UINTN>{10'000'000});
        EXPECT_EQ(fresh.now_us(), 10'000'000u);
        EXPECT_EQ(fresh.open_events(), 0u);
        EXPECT_TRUE(gop.sets.empty());
        EXPECT_TRUE(fresh.no_leaks());
    }
    efi_reset_boot_options();
}

// ---- the key wait ------------------------------------------------------------

struct KeyWait : FirmwareTest {
    EFI_INPUT_KEY key{};
};

TEST_F(KeyWait, KeyBeforeTheTimeout)
{
    fw.queue_key(EFI_INPUT_KEY{0x17, u'x'}, 3'000'000);
    EXPECT_EQ(efi_await_keypress(10'000'000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'x');
    EXPECT_EQ(fw.now_us(), 3'000'000u);
    EXPECT_EQ(fw.keys_pending(), 0u);
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_TRUE(fw.stalls().empty());

    // A timer event without notification, set relative in 100 ns units,
    // raced after the console's key event.
    auto create = fw.calls("CreateEvent");
    ASSERT_EQ(create.size(), 1u);
    // The other arguments are the task priority level, the notify function and its context. All
    // are 0, because the event is only waited for and never calls back.
    EXPECT_EQ(create[0].args[0], EVT_TIMER);
    EXPECT_EQ(create[0].args[1], 0u);
    EXPECT_EQ(create[0].args[2], 0u);
    EXPECT_EQ(create[0].args[3], 0u);
    auto timer = fw.calls("SetTimer");
    ASSERT_EQ(timer.size(), 1u);
    EXPECT_EQ(timer[0].args[1], UINT64(TimerRelative));
    // 10000000 microseconds times 10 gives 100000000 units of 100 ns.
    EXPECT_EQ(timer[0].args[2], 100'000'000u);
    auto wait = fw.calls("WaitForEvent");
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0].args[0], 2u);
    // WaitForEvent has three parameters; the recorded values after them are the events of the
    // array. The key event must stand first, because the service checks the array in order and the
    // lower index wins when both are signaled.
    EXPECT_EQ(wait[0].args[3], reinterpret_cast<uint64_t>(fw.con_in()->WaitForKey));
    EXPECT_EQ(wait[0].args[4], timer[0].args[0]);
    // The timer is closed last, after the key has been read, and on the success path as well.
    EXPECT_EQ(fw.sequence({"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}),
              (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}));
}

TEST_F(KeyWait, TimeoutWithoutAKey)
{
    fw.queue_key(EFI_INPUT_KEY{0, u'l'}, 12'000'000); // too late
    EXPECT_EQ(efi_await_keypress(10'000'000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.now_us(), 10'000'000u);
    // A timeout must not touch the console input: the late key stays queued for whoever reads
    // next.
    EXPECT_EQ(fw.keys_pending(), 1u);
    EXPECT_EQ(fw.count("ReadKeyStroke"), 0u);
    EXPECT_EQ(fw.open_events(), 0u);
    // The wait itself prints nothing, and the caller decides what to say about its status.
    EXPECT_EQ(fw.output(), "");
}

TEST_F(KeyWait, KeyAndTimerTogetherGiveTheKey)
{
    // The key and the timer fall due at the same 250 microseconds. As the key event comes first in
    // the array, it decides the result.
    fw.queue_key(EFI_INPUT_KEY{0, u'z'}, 250);
    EXPECT_EQ(efi_await_keypress(250, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'z');
}

TEST(KeyWaitFailure, ReturnedAndNoEventStaysOpen)
{
    struct row {
        const char *service;
        EFI_STATUS status;
        // The expected service calls in order. If CreateEvent fails there is no event and so no
        // CloseEvent; each later failure must still close the timer.
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"CreateEvent", EFI_OUT_OF_RESOURCES, {"CreateEvent"}},
        {"SetTimer", EFI_INVALID_PARAMETER, {"CreateEvent", "SetTimer", "CloseEvent"}},
        {"WaitForEvent", EFI_UNSUPPORTED, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        {"ReadKeyStroke", EFI_DEVICE_ERROR, {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.service);
        fake_firmware fresh;
        EFI_INPUT_KEY key{};
        fresh.queue_key(u'a');
        fresh.fail(r.service, r.status);
        // The failing service's own status has to come back, not that of the CloseEvent that
        // follows it.
        EXPECT_EQ(efi_await_keypress(10'000'000, &key), r.status);
        EXPECT_EQ(fresh.sequence({"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}), r.calls);
        EXPECT_EQ(fresh.open_events(), 0u);
        // The wait never stalls by itself. The ten-second substitute belongs to the listing that
        // calls it.
        EXPECT_TRUE(fresh.stalls().empty());
        EXPECT_EQ(fresh.output(), "");
    }
}

TEST_F(KeyWait, NoConsoleInputIsUnsupported)
{
    fw.set_console_in(false);
    EXPECT_EQ(efi_await_keypress(10'000'000, &key), EFI_UNSUPPORTED);
    // The missing console input is noticed before the timer is created, so there is nothing to
    // clean up and no time passes.
    EXPECT_EQ(fw.count("CreateEvent"), 0u);
    EXPECT_EQ(fw.now_us(), 0u);
}

} // namespace
