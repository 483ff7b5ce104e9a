// The "video=efifb:" item list and the request it leaves in opt_video.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "entry/options.h"

// Found by argument lookup, so they live beside the type.
static bool operator==(const video_request &a, const video_request &b)
{
    // Each field that a row can set takes part, so a stray write to a field that should have been
    // left alone fails the row even when the kind is right.
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height_px == b.height_px &&
           a.pixel_format == b.pixel_format && a.bits_per_pixel == b.bits_per_pixel;
}

// GoogleTest calls this for the values of a failed comparison. The depth is 8 bits wide and would
// stream as a character, hence the cast: 32 must print as a number, not as a space.
static void PrintTo(const video_request &r, std::ostream *os)
{
    *os << "{kind " << r.kind << ", mode/width " << r.mode_or_width << ", height " << r.height_px << ", format "
        << r.pixel_format << ", bpp " << int(r.bits_per_pixel) << "}";
}

namespace {

// Fields a request leaves alone keep this marker, so a stray write shows.
constexpr video_request marker = {video_request_none, 0xdead, 0xbeef, 77, 99};

// A mode changes the kind and the shared first field only: mode(2) is {mode, 2, 0xbeef, 77, 99}.
video_request mode(uint32_t m) { return {video_request_mode, m, marker.height_px, marker.pixel_format, marker.bits_per_pixel}; }
// A resolution writes all five fields. The defaults are what an item without a suffix leaves, so a
// plain 1024x768 must replace the marker with format -1 and depth 0.
video_request resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t bpp = 0)
{
    return {video_request_resolution, w, h, format, bpp};
}
video_request kind_only(uint32_t kind) { return {kind, marker.mode_or_width, marker.height_px, marker.pixel_format, marker.bits_per_pixel}; }

// opt_video is a global that outlives a test. It is zeroed afterwards so that neither the marker
// nor a parsed request reaches a later test.
struct VideoOptions : ::testing::Test {
    void SetUp() override { opt_video = marker; }
    void TearDown() override { opt_video = {}; }
};

TEST_F(VideoOptions, ItemsGiveTheirRequests)
{
    // Numbers wrap instead of failing: 4294967298 is 2^32 + 2 and gives mode 2, and a depth of 288
    // keeps its low 8 bits, 32. A mode takes C-style prefixes, so 010 is 8 and 08 is rejected,
    // while a resolution is decimal, so 010x08 is 10 by 8. In a list, fields the last accepted
    // item does not write keep the earlier item's values, as in the row that ends in mode=3.
    const struct {
        const char *items;
        video_request expected;
    } cases[] = {
        {"", marker},
        {",", marker},
        {",,,", marker},
        {"bogus", marker},
        // mode=
        {"mode=2", mode(2)},
        {"mode=0x1f", mode(31)},
        {"mode=0X1F", mode(31)},
        {"mode=010", mode(8)},
        {"mode=08", marker},
        {"mode=0x", marker},
        {"mode=0xg", marker},
        {"mode=", mode(0)},
        {"mode=,", mode(0)},
        {"mode=5x", marker},
        {"mode=5abc", marker},
        {"mode=-1", marker},
        {"mode= 1", marker},
        {"mode=4294967298", mode(2)},
        {"MODE=2", marker},
        {"mode2", marker},
        // width x height [-rgb|-bgr|-depth]
        {"1024x768", resolution(1024, 768)},
        {"1024x768-rgb", resolution(1024, 768, 0)},
        {"1024x768-bgr", resolution(1024, 768, 1)},
        {"1024x768-32", resolution(1024, 768, -1, 32)},
        {"1024x768-288", resolution(1024, 768, -1, 32)},
        {"1024x768-0", resolution(1024, 768)},
        {"0x768", resolution(0, 768)},
        {"010x08", resolution(10, 8)},
        {"4294968320x768", resolution(1024, 768)},
        {"800x4294967896", resolution(800, 600)},
        {"1024X768", marker},
        {"1024x", marker},
        {"x768", marker},
        {"1024x-768", marker},
        {"1024x768-", marker},
        {"1024x768-RGB", marker},
        {"1024x768-rgba", marker},
        {"1024x768-rg", marker},
        {"1024x768-32bpp", marker},
        {"1024x768z", marker},
        {"1024x768-rgb-32", marker},
        {" 1024x768", marker},
        {"-1024x768", marker},
        // keywords
        {"auto", kind_only(video_request_auto)},
        {"list", kind_only(video_request_list)},
        {"autox", marker},
        {"listing", marker},
        {"AUTO", marker},
        {"aut", marker},
        // lists: the last accepted item decides
        {"auto,list", kind_only(video_request_list)},
        {"list,auto", kind_only(video_request_auto)},
        {"auto,bogus,list", kind_only(video_request_list)},
        {"auto,bogus", kind_only(video_request_auto)},
        {",auto,", kind_only(video_request_auto)},
        {"auto,,", kind_only(video_request_auto)},
        {"mode=3,1024x768", resolution(1024, 768)},
        {"1024x768-rgb,mode=3", {video_request_mode, 3, 768, 0, 0}},
        {"1024x768-bgr,auto", {video_request_auto, 1024, 768, 1, 0}},
        {"mode=5x,auto", kind_only(video_request_auto)},
        // no form is retried inside a skipped item
        {"xauto", marker},
        {"1024x768auto", marker},
    };
    for (const auto &c : cases) {
        // Restored for each row: a rejected item writes nothing, so the previous row's result
        // would otherwise show through.
        opt_video = marker;
        efi_read_video_options(c.items);
        EXPECT_EQ(opt_video, c.expected) << "items: [" << c.items << "]";
    }
}

TEST_F(VideoOptions, LaterArgumentsActOnTheSameRequest)
{
    opt_video = {};
    efi_read_video_options("auto");
    efi_read_video_options("800x600");
    EXPECT_EQ(opt_video, resolution(800, 600));
    // Neither item is accepted, the second because of its capital X, so the earlier request must
    // survive whole.
    efi_read_video_options("bogus,1024X768");
    EXPECT_EQ(opt_video, resolution(800, 600));
}

TEST_F(VideoOptions, ReadsNothingPastTheText)
{
    // Items that end right at the NUL, each in a heap block of its own size,
    // so that a read past the end trips the address sanitizer.
    const struct {
        const char *items;
        video_request expected;
    } cases[] = {
        {"mode=", mode(0)},         {"m", marker},      {"mode=0x", marker},  {"1", marker},
        {"1x", marker},             {"1024x7", resolution(1024, 7)},          {"1024x768-", marker},
        {"1024x768-r", marker},     {"1024x768-rg", marker},                  {"1024x768-3", resolution(1024, 768, -1, 3)},
        {"aut", marker},            {"lis", marker},    {"list", kind_only(video_request_list)},
    };
    for (const auto &c : cases) {
        // The extra byte is the NUL. It becomes the last byte of the block, so the next address is
        // already out of bounds.
        const size_t size = std::strlen(c.items) + 1;
        std::unique_ptr<char[]> exact(new char[size]);
        std::memcpy(exact.get(), c.items, size);
        opt_video = marker;
        efi_read_video_options(exact.get());
        EXPECT_EQ(opt_video, c.expected) << c.items;
    }
}

} // namespace
