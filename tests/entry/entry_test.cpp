// The start-up sequence: from the firmware's call to the generic boot path,
// and every way back to the firmware.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/rng.h"
#include "entry/entry.h"
#include "entry/options.h"
#include "entry/payload.h"
#include "testing/arch/arch_host.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/payload/host_payload.h"

namespace {

constexpr uint32_t kernel_bytes = 0x30000; // 192 KiB
constexpr uint32_t code_bytes = 0x10000;

struct rng_fake {
    EFI_RNG_PROTOCOL protocol;
    EFI_STATUS status = EFI_SUCCESS;
    uint32_t value = 0;
    std::vector<UINTN> requests;
};
rng_fake *rng_now;

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN length, UINT8 *out)
{
    rng_now->requests.push_back(length);
    for (UINTN i = 0; i < length; i++)
        out[i] = uint8_t(rng_now->value >> (8 * (i % 4)));
    return rng_now->status;
}

struct EntryTest : FirmwareTest {
    std::vector<uint8_t> kernel;
    rng_fake rng{{nullptr, fake_get_rng}};

    EntryTest()
    {
        kernel.resize(kernel_bytes);
        for (size_t i = 0; i < kernel.size(); i++)
            kernel[i] = uint8_t(i * 7 + (i >> 9));
        host_payload_set(host_payload_compress(kernel), kernel_bytes, code_bytes);
        rng_now = &rng;
    }

    void with_rng() { fw.install_protocol(nullptr, &rng.protocol); }

    EFI_STATUS start(const std::u16string &options)
    {
        EFI_HANDLE image = fw.add_loaded_image(options);
        EFI_STATUS status = EFI_SUCCESS;
        jump = arch_host::run_until_jump([&] { status = efi_app_entry(image, fw.system_table()); });
        return status;
    }

    // The image address the placement chose: the one EfiLoaderCode block.
    std::vector<fake_firmware::page_block> code_blocks() const
    {
        std::vector<fake_firmware::page_block> out;
        for (auto &b : fw.outstanding_pages())
            if (b.type == EfiLoaderCode)
                out.push_back(b);
        return out;
    }

    arch_host::jump jump;
};

TEST_F(EntryTest, MissingLoadedImageIsReported)
{
    fw.fail("HandleProtocol", EFI_UNSUPPORTED);
    EFI_HANDLE image = fw.add_loaded_image(u"");
    EXPECT_EQ(efi_app_entry(image, fw.system_table()), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n");
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_F(EntryTest, BootsTheDecompressedKernel)
{
    with_rng();
    rng.value = 0;
    start(u"efi=debug");
    ASSERT_TRUE(jump.happened);
    auto blocks = code_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(jump.entry, blocks[0].address);
    EXPECT_EQ(jump.entry % 0x10000, 0u);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(jump.entry), kernel.data(), kernel.size()), 0);
    EXPECT_NE(fw.output().find("EFI stub: Decompressing Tavro Kernel...\r\n"), std::string::npos);
    EXPECT_EQ(rng.requests.front(), 4u);
}

TEST_F(EntryTest, NoKaslrAlignsTo2MiBWithoutDrawing)
{
    with_rng();
    start(u"nokaslr efi=debug");
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(jump.entry % 0x200000, 0u);
    EXPECT_TRUE(rng.requests.empty());
    EXPECT_NE(fw.output().find("EFI stub: KASLR disabled on kernel command line\r\n"), std::string::npos);
}

struct draw_failure {
    const char *name;
    bool protocol;
    EFI_STATUS status;
    const char *message; // shown only at the threshold the options set
    const char *options;
};

class DrawFailure : public EntryTest, public ::testing::WithParamInterface<draw_failure> {};

TEST_P(DrawFailure, TurnsKaslrOffAndBootsInTheLastSlot)
{
    if (GetParam().protocol) {
        with_rng();
        rng.status = GetParam().status;
        rng.value = 0;
    }
    std::string options = GetParam().options;
    start(std::u16string(options.begin(), options.end()));
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(opt_no_kaslr, 1);
    EXPECT_EQ(jump.entry % 0x10000, 0u); // the alignment was fixed before the draw
    EXPECT_NE(fw.output().find(GetParam().message), std::string::npos) << fw.output();
}

INSTANTIATE_TEST_SUITE_P(
    Draws, DrawFailure,
    ::testing::Values(draw_failure{"no_protocol", false, EFI_SUCCESS, "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n",
                                   "efi=debug"},
                      draw_failure{"device_error", true, EFI_DEVICE_ERROR,
                                   "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EntryTest, WorkspaceFailureReturnsSilently)
{
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(start(u""), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(EntryTest, PlacementFailureReleasesEverything)
{
    // The workspace comes first (AllocateMaxAddress); the image's exact
    // placement is refused.
    fw.fail_if("AllocatePages", EFI_OUT_OF_RESOURCES,
               [](const fake_firmware::call &c) { return c.args[0] == AllocateAddress; });
    EXPECT_EQ(start(u""), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(jump.happened);
    EXPECT_NE(fw.output().find("EFI stub: ERROR: Failed to allocate memory\r\n"), std::string::npos);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(EntryTest, DecompressionFailureReleasesEverything)
{
    std::vector<uint8_t> frame = host_payload_compress(kernel);
    frame.back() ^= 1;
    host_payload_set(frame, kernel_bytes, code_bytes);
    EXPECT_EQ(start(u""), EFI_LOAD_ERROR);
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(fw.output(), "EFI stub: ERROR: ZSTD-decompression failed with status 22\r\n");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(EntryTest, BootPathFailureReturnsImagePagesAndCommandLine)
{
    fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
    EFI_STATUS status = start(u"console=ttyAMA0");
    EXPECT_FALSE(jump.happened);
    EXPECT_TRUE(EFI_ERROR(status));
    EXPECT_TRUE(code_blocks().empty());
    // Tables handed to the kernel stay; nothing else is left behind.
    EXPECT_TRUE(fw.no_leaks(true));
}

} // namespace
