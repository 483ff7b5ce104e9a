// Decompression of the payload, the cache maintenance over the kernel's code
// and the memory-attribute protection of the result.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

#include "efi/memory_attribute.h"
#include "entry/options.h"
#include "entry/payload.h"
#include "firmware/pages.h"
#include "testing/arch/arch_host.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/payload/host_payload.h"

namespace {

// Takes a compressed kernel through reservation, decoding, cache maintenance and memory
// protection, and checks each stage on a fake firmware and a recorded processor. A test first
// installs a frame with its claimed sizes, because the prepare step reads them to report the image
// size and reserves the decoder's workspace. The test then allocates the image itself, and the
// expand step decodes into it and gives the workspace back, on failure as well. What remains is
// judged by the decoded bytes, the fill pattern behind the image, the console text and the logged
// operations. Maintenance and protection are also called on their own, with made-up register
// values and a fake protocol.
constexpr uint32_t kernel_bytes = 0x40000; // 256 KiB
// Half of the image, so the code and data parts are equally long; tests that mix up the two
// lengths would not notice, but a wrong start address shows.
constexpr uint32_t code_bytes = 0x20000;   // 128 KiB

// A fixed seed makes the bytes the same on every run, so a failing frame can be reproduced.
std::vector<uint8_t> make_kernel(size_t bytes)
{
    std::vector<uint8_t> kernel(bytes);
    uint32_t x = 12345;
    for (size_t i = 0; i < bytes; i++) {
        x = x * 1103515245 + 12345;
        // Compressible but not trivial.
        kernel[i] = uint8_t((i & 0xFF) < 64 ? (x >> 24) : i);
    }
    return kernel;
}

struct PayloadTest : FirmwareTest {
    std::vector<uint8_t> kernel = make_kernel(kernel_bytes);

    // The two sizes are passed on as claims and are not checked against the frame, which lets
    // tests declare an image smaller or larger than the frame decodes to.
    void install(const std::vector<uint8_t> &frame, uint32_t expanded = kernel_bytes, uint32_t code = code_bytes)
    {
        host_payload_set(frame, expanded, code);
    }

    // Image pages as the placement would give them, plus a guard page after
    // the image that must stay untouched.
    uint8_t *image_pages(uint64_t bytes)
    {
        EFI_PHYSICAL_ADDRESS address = 0;
        EXPECT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode, bytes / 4096 + 1, &address),
                  EFI_SUCCESS);
        image_address = address;
        // Dividing and adding one leaves spare bytes for any size. 0x40000 gives 64 + 1 pages, a
        // whole guard page; 0x40000 - 100 gives 63 + 1 pages, with a guard of 100 bytes at the end
        // of the last one.
        image_page_count = bytes / 4096 + 1;
        auto *p = reinterpret_cast<uint8_t *>(address);
        // The pattern marks the memory as untouched, so a stray write past the image shows up as a
        // byte other than 0xA5.
        memset(p, 0xA5, image_page_count * 4096);
        return p;
    }
    // Frees the latest image only, since the next image_pages() overwrites the address and count.
    // Tests that allocate in a loop have to call it in each round.
    void release_image() { fw.boot_services()->FreePages(image_address, image_page_count); }

    uint64_t image_address = 0;
    uint64_t image_page_count = 0;
};

TEST_F(PayloadTest, WorkspaceSizeIsWhatTheLibraryNeeds)
{
    // The size comes from the library as built; it must be enough for a
    // static context and nothing less may be.
    UINT64 bytes = efi_payload_workspace_bytes();
    EXPECT_EQ(bytes, ZSTD_estimateDCtxSize());
    EXPECT_GE(bytes, 95960u);
    // A vector of uint64_t gives the 8-byte alignment that a static zstd context demands of its
    // workspace.
    std::vector<uint64_t> space(bytes / 8 + 1);
    EXPECT_NE(ZSTD_initStaticDCtx(space.data(), bytes), nullptr);
    // Eight bytes less must be refused, which shows that the reported size holds no slack.
    EXPECT_EQ(ZSTD_initStaticDCtx(space.data(), bytes - 8), nullptr);
}

TEST_F(PayloadTest, PrepareReservesWorkspaceAndReadsUnalignedTrailer)
{
    // An odd frame length leaves the trailer unaligned, as in the image; a
    // size with its top bit set is widened without sign.
    for (uint32_t expanded : {0x04C40000u, 0xFFFF0000u}) {
        // The zeros are no valid frame; preparing must succeed all the same, because it does not
        // look at the compressed data.
        std::vector<uint8_t> frame(101, 0);
        install(frame, expanded);
        UINT64 image_bytes = 0;
        ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
        // Read as a signed number, 0xFFFF0000 would widen to 0xFFFFFFFFFFFF0000.
        EXPECT_EQ(image_bytes, UINT64(expanded));
        EXPECT_EQ(payload_workspace_size, ZSTD_estimateDCtxSize());
        EXPECT_EQ(payload_workspace % 0x10000, 0u);
        auto pages = fw.outstanding_pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].address, payload_workspace);
        // 32 pages of 4 KiB are 128 KiB, so the reservation is rounded up from the workspace size
        // to whole granules.
        EXPECT_EQ(pages[0].pages, 32u); // two 64 KiB granules
        EXPECT_EQ(pages[0].type, UINT32(EfiLoaderData));
        // Nothing is expanded in this test, so the workspace is still reserved and has to be
        // returned by hand.
        efi_return_pages(payload_workspace_size, payload_workspace);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(PayloadTest, PrepareFailsSilentlyWithoutWorkspace)
{
    install(host_payload_compress(kernel));
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    // An arbitrary mark: on failure the output must be left as the caller had it.
    UINT64 image_bytes = 77;
    EXPECT_EQ(efi_prepare_payload(&image_bytes), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image_bytes, 77u);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PayloadTest, GoodFrameDecodesIntoTheImageAndReleasesWorkspace)
{
    install(host_payload_compress(kernel));
    UINT64 image_bytes = 0;
    ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
    uint8_t *dst = image_pages(image_bytes);
    ASSERT_EQ(efi_expand_payload(dst, image_bytes), EFI_SUCCESS);
    EXPECT_EQ(memcmp(dst, kernel.data(), kernel.size()), 0);
    EXPECT_EQ(dst[image_bytes], 0xA5); // guard untouched
    EXPECT_EQ(fw.output(), "");
    release_image();
    // The test frees only the image, so a clean balance means that the workspace was returned by
    // the expand step.
    EXPECT_TRUE(fw.no_leaks());
}

struct bad_frame_case {
    const char *name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing. It changes
    // a freshly compressed frame before that is installed.
    void (*damage)(std::vector<uint8_t> &frame);
    int zstd_error;
};

class BadFrame : public PayloadTest, public ::testing::WithParamInterface<bad_frame_case> {};

TEST_P(BadFrame, EndsInLoadErrorWithZstdCode)
{
    std::vector<uint8_t> frame = host_payload_compress(kernel);
    GetParam().damage(frame);
    install(frame);
    UINT64 image_bytes = 0;
    ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
    uint8_t *dst = image_pages(image_bytes);
    // Clears the log after preparation, so the sequence checked below holds only what the expand
    // step caused.
    arch_host::reset();
    EXPECT_EQ(efi_expand_payload(dst, image_bytes), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.output(),
              "EFI stub: ERROR: ZSTD-decompression failed with status " + std::to_string(GetParam().zstd_error) +
                  "\r\n");
    // Nothing past the image, no maintenance and no protection after a failure.
    EXPECT_EQ(dst[image_bytes], 0xA5);
    EXPECT_TRUE(arch_host::sequence().empty());
    release_image();
    EXPECT_TRUE(fw.no_leaks()); // the workspace went back all the same
}

// The cases fail at different depths. The wrong magic number is refused at once, the shortened
// frames run out of input, and the flipped last byte belongs to the content checksum, so that
// error appears only after the data has been decoded.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrame,
    ::testing::Values(
        bad_frame_case{"checksum", [](std::vector<uint8_t> &f) { f.back() ^= 0xFF; }, ZSTD_error_checksum_wrong},
        bad_frame_case{"magic", [](std::vector<uint8_t> &f) { f[0] ^= 0xFF; }, ZSTD_error_prefix_unknown},
        bad_frame_case{"truncated", [](std::vector<uint8_t> &f) { f.resize(f.size() / 2); },
                       ZSTD_error_srcSize_wrong},
        bad_frame_case{"header_only", [](std::vector<uint8_t> &f) { f.resize(5); }, ZSTD_error_srcSize_wrong},
        bad_frame_case{"block type", [](std::vector<uint8_t> &f) { f[6] |= 0x06; },
                       ZSTD_error_corruption_detected}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "block
        // type" becomes "block_type".
        std::string n = info.param.name;
        for (auto &c : n)
            if (c == ' ')
                c = '_';
        return n;
    });

TEST_F(PayloadTest, OversizedFrameStopsAtTheImageEnd)
{
    // The trailer claims less than the frame holds: zstd must refuse rather
    // than write past the image, also when the image ends inside a page or
    // a 64 KiB granule that the reservation rounds up to.
    for (uint32_t expanded : {kernel_bytes / 2, kernel_bytes - 100, kernel_bytes / 2 + 4096}) {
        // The whole output is compared in each round, so the message of the round before has to go
        // first.
        fw.clear_output();
        install(host_payload_compress(kernel), expanded);
        UINT64 image_bytes = 0;
        ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
        ASSERT_EQ(image_bytes, expanded);
        uint8_t *dst = image_pages(image_bytes);
        EXPECT_EQ(efi_expand_payload(dst, image_bytes), EFI_LOAD_ERROR);
        // 70 is zstd's code for a destination that is too small.
        EXPECT_EQ(fw.output(), "EFI stub: ERROR: ZSTD-decompression failed with status 70\r\n");
        // Checks the rest of the last page as well as whole guard pages, because an image of
        // 0x40000 - 100 bytes ends 100 bytes before a page boundary.
        for (uint64_t i = image_bytes; i < image_page_count * 4096; i++)
            ASSERT_EQ(dst[i], 0xA5) << "byte written past the image at " << i << ", image " << expanded;
        release_image();
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PayloadTest, DecompressionErrorHasLevelThree)
{
    std::vector<uint8_t> frame = host_payload_compress(kernel);
    frame.back() ^= 0xFF;
    install(frame);
    // A message appears only while its level is below the threshold: level 3 is printed at 4 and
    // hidden at 3. The returned status is the same in both rounds.
    for (int32_t threshold : {4, 3}) {
        log_threshold = threshold;
        fw.clear_output();
        UINT64 image_bytes = 0;
        ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
        uint8_t *dst = image_pages(image_bytes);
        EXPECT_EQ(efi_expand_payload(dst, image_bytes), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.output(), threshold == 4 ? "EFI stub: ERROR: ZSTD-decompression failed with status 22\r\n" : "");
        release_image();
    }
    EXPECT_TRUE(fw.no_leaks());
}

// A skippable frame of the given total length (at least its 8-byte header).
std::vector<uint8_t> skippable_frame(size_t total)
{
    std::vector<uint8_t> frame(total, 0x5A);
    const uint32_t magic = 0x184D2A50, content = uint32_t(total - 8);
    for (int i = 0; i < 4; i++) {
        frame[i] = uint8_t(magic >> (8 * i));
        frame[4 + i] = uint8_t(content >> (8 * i));
    }
    return frame;
}

// Payloads that zstd decodes without an error into fewer bytes than the
// image: each is as long as the good frame it replaces, as a damaged image
// would carry it.
struct short_frame_case {
    const char *name;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t> &kernel, size_t length);
    uint64_t decoded;
};

class ShortFrame : public PayloadTest, public ::testing::WithParamInterface<short_frame_case> {};

TEST_P(ShortFrame, IsRefusedWithoutMaintenanceOrProtection)
{
    const size_t length = host_payload_compress(kernel).size();
    std::vector<uint8_t> frame = GetParam().make(kernel, length);
    ASSERT_EQ(frame.size(), length);
    install(frame);
    UINT64 image_bytes = 0;
    ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
    uint8_t *dst = image_pages(image_bytes);
    arch_host::reset();
    fw.clear_calls();
    EXPECT_EQ(efi_expand_payload(dst, image_bytes), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Decompressed kernel is truncated: " +
                               std::to_string(GetParam().decoded) + " of " + std::to_string(kernel_bytes) +
                               " bytes\r\n");
    EXPECT_EQ(memcmp(dst, kernel.data(), GetParam().decoded), 0);
    // The decoder may use the image's tail as scratch, but never the pages
    // behind the image.
    for (uint64_t i = image_bytes; i < image_page_count * 4096; i++)
        ASSERT_EQ(dst[i], 0xA5) << "byte written past the image at " << i;
    EXPECT_TRUE(arch_host::sequence().empty());
    EXPECT_EQ(fw.count("LocateProtocol"), 0u); // no protection looked for
    release_image();
    EXPECT_TRUE(fw.no_leaks()); // the workspace went back
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ShortFrame,
    ::testing::Values(
        short_frame_case{"skippable",
                         [](const std::vector<uint8_t> &, size_t length) { return skippable_frame(length); }, 0},
        short_frame_case{"empty_content",
                         [](const std::vector<uint8_t> &, size_t length) {
                             std::vector<uint8_t> frame = host_payload_compress({});
                             std::vector<uint8_t> pad = skippable_frame(length - frame.size());
                             frame.insert(frame.end(), pad.begin(), pad.end());
                             return frame;
                         },
                         0},
        short_frame_case{"first_64k",
                         [](const std::vector<uint8_t> &kernel, size_t length) {
                             std::vector<uint8_t> frame =
                                 host_payload_compress({kernel.begin(), kernel.begin() + 0x10000});
                             std::vector<uint8_t> pad = skippable_frame(length - frame.size());
                             frame.insert(frame.end(), pad.begin(), pad.end());
                             return frame;
                         },
                         0x10000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PayloadTest, TooSmallWorkspaceIsADecompressionFailure)
{
    install(host_payload_compress(kernel));
    UINT64 image_bytes = 0;
    ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
    // A library that needs more than was reserved: no context, no crash.
    UINT64 reserved = payload_workspace_size;
    // One page is far below what a static context needs, so zstd hands out no context and the code
    // reports its memory-allocation error. The real size was saved first, because the cleanup at
    // the end needs it.
    payload_workspace_size = 4096;
    uint8_t *dst = image_pages(image_bytes);
    EXPECT_EQ(efi_expand_payload(dst, image_bytes), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: ZSTD-decompression failed with status " +
                               std::to_string(int(ZSTD_error_memory_allocation)) + "\r\n");
    efi_return_pages(reserved, payload_workspace); // the rest of the real reservation
    release_image();
}

// ---- cache maintenance --------------------------------------------------

struct cache_case {
    const char *name;
    uint64_t ctr, clidr;
    bool cleans;
};

class CacheMaintenance : public PayloadTest, public ::testing::WithParamInterface<cache_case> {};

TEST_P(CacheMaintenance, CleansOnlyWhenTheCachesSaySo)
{
    // The frame is a dummy; the flush takes only the code size from the installed payload.
    install(std::vector<uint8_t>(16), kernel_bytes, code_bytes);
    arch_host::set_ctr_el0(GetParam().ctr);
    arch_host::set_clidr_el1(GetParam().clidr);
    // Nothing is allocated at this address. The host version only records the maintenance, so the
    // address is never accessed.
    constexpr uint64_t base = 0x80000000;
    efi_flush_code_for_exec(base, kernel_bytes);
    // The order matters: the first barrier waits for the data cleaning, the next for the
    // instruction-cache invalidation, and the isb then drops instructions already fetched. The run
    // of line cleans is logged as a single entry in front; the lines themselves are checked below.
    std::vector<std::string> expected = {"dsb ish", "ic ialluis", "dsb ish", "isb"};
    if (GetParam().cleans)
        expected.insert(expected.begin(), "dc civac");
    EXPECT_EQ(arch_host::sequence(), expected);
    // CLIDR_EL1 is consulted only when CTR_EL0 does not settle it.
    EXPECT_EQ(arch_host::clidr_el1_reads(), (GetParam().ctr & (1u << 28)) ? 0u : 1u);
    if (GetParam().cleans) {
        // DminLine, bits 16 to 19 of CTR_EL0, is the base-2 logarithm of the line length in 4-byte
        // words. A value of 4 gives 4 << 4 = 64 bytes and 2048 lines for 128 KiB of code; a value
        // of 2 gives 16 bytes and 8192 lines.
        uint64_t line = 4u << ((GetParam().ctr >> 16) & 0xF);
        const auto &lines = arch_host::dcache_lines();
        ASSERT_EQ(lines.size(), code_bytes / line);
        EXPECT_EQ(lines.front(), base);
        EXPECT_EQ(lines.back(), base + code_bytes - line); // the code part only
    } else {
        EXPECT_TRUE(arch_host::dcache_lines().empty());
    }
}

// In CLIDR_EL1, LoUIS is bits 21 to 23, LoC bits 24 to 26 and LoUU bits 27 to 29. 0x0a200023 has
// LoUIS 1, LoC 2 and LoUU 1, which calls for cleaning, so in the first case only bit 28 of CTR_EL0
// prevents it.
INSTANTIATE_TEST_SUITE_P(
    Registers, CacheMaintenance,
    ::testing::Values(
        // IDC (bit 28) set: the data side needs no cleaning.
        cache_case{"idc", 0x9444c004, 0x0a200023, false},
        // No level of coherence: nothing to clean to.
        cache_case{"loc0", 0x8444c004, 0x00200023, false},
        // LoUU and LoUIS both 0.
        cache_case{"lou0", 0x8444c004, 0x02000023, false},
        // LoUU 0 but LoUIS 1: cleaning is needed; 64-byte lines.
        cache_case{"louis1", 0x8444c004, 0x02200023, true},
        // 16-byte lines (DminLine 2).
        cache_case{"small_lines", 0x8442c004, 0x0a200023, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- memory-attribute protection ------------------------------------------

struct attribute_fake {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    UINT64 reported = 0;
    // Read-only and execute-never have a status each, although both go through the same set call,
    // so a test can let either step fail alone.
    EFI_STATUS get_status = EFI_SUCCESS, set_ro_status = EFI_SUCCESS, set_xp_status = EFI_SUCCESS,
               clear_status = EFI_SUCCESS;
    struct op {
        std::string what;
        UINT64 base, length, attributes;
        bool operator==(const op &) const = default;
    };
    std::vector<op> ops;
};
// The callbacks are plain functions and reach the running test's fake through this pointer. The
// ProtectionTest constructor sets it, and it is valid only as long as that fixture lives.
attribute_fake *attributes_now;

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes)
{
    attributes_now->ops.push_back({"get", base, length, 0});
    *attributes = attributes_now->reported;
    return attributes_now->get_status;
}
EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes)
{
    attributes_now->ops.push_back({"set", base, length, attributes});
    // The status is picked by the attribute value: exactly EFI_MEMORY_RO selects the first,
    // anything else counts as the execute-never step.
    return attributes == EFI_MEMORY_RO ? attributes_now->set_ro_status : attributes_now->set_xp_status;
}
EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes)
{
    attributes_now->ops.push_back({"clear", base, length, attributes});
    return attributes_now->clear_status;
}

struct ProtectionTest : PayloadTest {
    // The function pointers are given in the protocol's member order: get, set, clear.
    attribute_fake fake{{get_attributes, set_attributes, clear_attributes}};
    static constexpr uint64_t base = 0x80000000;
    ProtectionTest()
    {
        attributes_now = &fake;
        fw.install_protocol(nullptr, &fake.protocol);
    }
};

TEST_F(ProtectionTest, NonExecutableImageGetsExecutableCode)
{
    // The whole image starts out non-executable, so only the code has to be opened. Read-only is
    // set before execute-never is cleared, so the code is at no time both writable and executable.
    fake.reported = EFI_MEMORY_XP;
    efi_protect_image_regions(base, kernel_bytes, code_bytes);
    std::vector<attribute_fake::op> expected = {{"get", base, kernel_bytes, 0},
                                                {"set", base, code_bytes, EFI_MEMORY_RO},
                                                {"clear", base, code_bytes, EFI_MEMORY_XP}};
    EXPECT_EQ(fake.ops, expected);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(ProtectionTest, ExecutableImageGetsNonExecutableData)
{
    // Here the whole image starts out executable, so the code needs only write protection and the
    // data from 0x80020000 to the end of the image becomes execute-never.
    fake.reported = 0;
    efi_protect_image_regions(base, kernel_bytes, code_bytes);
    std::vector<attribute_fake::op> expected = {{"get", base, kernel_bytes, 0},
                                                {"set", base, code_bytes, EFI_MEMORY_RO},
                                                {"set", base + code_bytes, kernel_bytes - code_bytes, EFI_MEMORY_XP}};
    EXPECT_EQ(fake.ops, expected);
}

struct protection_failure {
    const char *name;
    UINT64 reported;
    // Pointer to the status member that is to fail, which lets one test body cover all the steps.
    EFI_STATUS attribute_fake::*which;
    const char *message;
    // Number of protocol calls up to and including the failing one; a larger count would mean that
    // the code went on after the failure.
    size_t ops;
};

class ProtectionFailure : public ProtectionTest, public ::testing::WithParamInterface<protection_failure> {};

TEST_P(ProtectionFailure, WarnsAndStops)
{
    fake.reported = GetParam().reported;
    fake.*GetParam().which = EFI_DEVICE_ERROR;
    efi_protect_image_regions(base, kernel_bytes, code_bytes);
    EXPECT_EQ(fw.output(), std::string("EFI stub: ") + GetParam().message);
    EXPECT_EQ(fake.ops.size(), GetParam().ops);

    // A warning: hidden once the threshold is 4.
    fw.clear_output();
    // The fault is still armed, so the second run takes the same path and only the threshold keeps
    // it quiet.
    log_threshold = 4;
    efi_protect_image_regions(base, kernel_bytes, code_bytes);
    EXPECT_EQ(fw.output(), "");
}

// The reported attributes steer the path: clearing happens only when execute-never was reported,
// and setting it on the data only when it was not. 0x8000000000000007 is EFI_DEVICE_ERROR, the
// error bit plus 7; only the first message carries the status.
INSTANTIATE_TEST_SUITE_P(
    Steps, ProtectionFailure,
    ::testing::Values(
        protection_failure{"get", 0, &attribute_fake::get_status,
                           "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\r\n",
                           1},
        protection_failure{"read_only", EFI_MEMORY_XP, &attribute_fake::set_ro_status,
                           "WARNING: Failed to remap code region read-only\r\n", 2},
        protection_failure{"clear_xp", EFI_MEMORY_XP, &attribute_fake::clear_status,
                           "WARNING: Failed to remap code region executable\r\n", 3},
        protection_failure{"set_xp", 0, &attribute_fake::set_xp_status,
                           "WARNING: Failed to remap data region non-executable\r\n", 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PayloadTest, NoAttributeProtocolLeavesTheImageAlone)
{
    efi_protect_image_regions(0x80000000, kernel_bytes, code_bytes);
    EXPECT_EQ(fw.output(), "");
    // The protocol is looked for once, and its absence is neither an error nor worth a message.
    EXPECT_EQ(fw.count("LocateProtocol"), 1u);
}

TEST_F(ProtectionTest, DecompressionProtectsAfterMaintenance)
{
    install(host_payload_compress(kernel));
    UINT64 image_bytes = 0;
    ASSERT_EQ(efi_prepare_payload(&image_bytes), EFI_SUCCESS);
    uint8_t *dst = image_pages(image_bytes);
    // Both logs are cleared here so that what follows comes from the expand step alone, without
    // the allocations made before it.
    arch_host::reset();
    fw.clear_calls();
    ASSERT_EQ(efi_expand_payload(dst, image_bytes), EFI_SUCCESS);
    EXPECT_EQ(arch_host::sequence().back(), "isb");
    // The workspace goes back as soon as the frame is decoded, before the
    // protection looks for its protocol.
    EXPECT_EQ(fw.sequence({"FreePages", "LocateProtocol"}), (std::vector<std::string>{"FreePages", "LocateProtocol"}));
    ASSERT_EQ(fake.ops.size(), 3u);
    // The protected range starts at the address the image was really decoded to, with the code
    // size from the installed payload.
    EXPECT_EQ(fake.ops[1], (attribute_fake::op{"set", uint64_t(dst), code_bytes, EFI_MEMORY_RO}));
    release_image();
}

} // namespace
