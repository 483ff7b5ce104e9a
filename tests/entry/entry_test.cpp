// The start-up sequence: from the firmware's call to the generic boot path,
// and every way back to the firmware.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "efi/rng.h"
#include "efi/tcg2.h"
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
    bool writes = true; // a failing firmware may or may not have written
    std::vector<UINTN> requests;
};
rng_fake *rng_now;

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN length, UINT8 *out)
{
    rng_now->requests.push_back(length);
    for (UINTN i = 0; rng_now->writes && i < length; i++)
        out[i] = uint8_t(rng_now->value >> (8 * (i % 4)));
    return rng_now->status;
}

// What the image placement saw and asked for, taken when it reserves the
// image's pages.
struct placement_seen {
    bool happened = false;
    uint64_t address = 0;
    std::vector<uint64_t> slots; // every suitable start in map order, for the alignment asked
    size_t draws_before = 0;     // random draws made before it
};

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

    // Records the placement's reservation, with the slots an independent
    // reading of the map gives for the image at that alignment.
    void watch_placement(uint64_t alignment)
    {
        fw.on_call("AllocatePages", [this, alignment](fake_firmware &f, const fake_firmware::call &c) {
            if (placed.happened || c.args[0] != AllocateAddress || c.args[1] != EfiLoaderCode)
                return;
            placed.happened = true;
            placed.address = c.args[3];
            placed.draws_before = rng.requests.size();
            const uint64_t padded = (uint64_t(kernel_bytes) + 0xFFFF) & ~uint64_t(0xFFFF);
            for (const auto &r : f.memory_map()) {
                if (r.type != EfiConventionalMemory || (r.attribute & (EFI_MEMORY_HOT_PLUGGABLE | EFI_MEMORY_SP)))
                    continue;
                const uint64_t end = r.start + r.pages * 4096;
                for (uint64_t a = (std::max(r.start, alignment) + alignment - 1) & ~(alignment - 1);
                     a + padded <= end; a += alignment)
                    placed.slots.push_back(a);
            }
        });
    }

    // The slot that a 32-bit random value selects.
    uint64_t slot_for(uint32_t random) const
    {
        return placed.slots.at((uint64_t(placed.slots.size()) * random) >> 32);
    }

    placement_seen placed;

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

struct draw_case {
    const char *name;
    const char *options;
    bool protocol;
    EFI_STATUS status;   // GetRNG's answer
    bool writes;         // whether GetRNG wrote its value
    uint32_t value;
    uint64_t alignment;  // of the image's start
    uint32_t random;     // the value that must have chosen the slot
    size_t draws;        // random draws before the placement
    uint8_t no_kaslr;    // afterwards
    const char *message; // shown at the default threshold, or ""
};

class RandomDraw : public EntryTest, public ::testing::WithParamInterface<draw_case> {};

TEST_P(RandomDraw, ChoosesTheSlotAndAlignment)
{
    const draw_case &c = GetParam();
    if (c.protocol) {
        with_rng();
        rng.status = c.status;
        rng.writes = c.writes;
        rng.value = c.value;
    }
    watch_placement(c.alignment);
    const std::string options = c.options;
    start(std::u16string(options.begin(), options.end()));
    ASSERT_TRUE(placed.happened);
    ASSERT_FALSE(placed.slots.empty());
    EXPECT_EQ(placed.draws_before, c.draws);
    if (c.draws)
        EXPECT_EQ(rng.requests.front(), 4u);
    EXPECT_EQ(placed.address, slot_for(c.random)) << std::hex << placed.address;
    EXPECT_EQ(opt_no_kaslr, c.no_kaslr);
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(jump.entry, placed.address);
    // Information stays hidden at the default threshold; errors show.
    for (const char *hidden : {"Decompressing", "KASLR disabled", "EFI_RNG_PROTOCOL unavailable"})
        EXPECT_EQ(fw.output().find(hidden), std::string::npos) << hidden;
    if (*c.message)
        EXPECT_NE(fw.output().find(c.message), std::string::npos) << fw.output();
    else
        EXPECT_EQ(fw.output().find("efi_get_random_bytes"), std::string::npos) << fw.output();
}

constexpr uint64_t kaslr_align = 0x10000, nokaslr_align = 0x200000;

INSTANTIATE_TEST_SUITE_P(
    Draws, RandomDraw,
    ::testing::Values(
        draw_case{"drawn", "", true, EFI_SUCCESS, true, 0x9E3779B9, kaslr_align, 0x9E3779B9, 1, 0, ""},
        draw_case{"drawn_zero", "", true, EFI_SUCCESS, true, 0, kaslr_align, 0, 1, 0, ""},
        draw_case{"drawn_ones", "", true, EFI_SUCCESS, true, 0xFFFFFFFF, kaslr_align, 0xFFFFFFFF, 1, 0, ""},
        // "nokaslr": no draw, 2 MiB alignment, the last slot.
        draw_case{"nokaslr", "nokaslr", true, EFI_SUCCESS, true, 0, nokaslr_align, 0xFFFFFFFF, 0, 1, ""},
        // A failed draw keeps the preset value, or whatever the firmware
        // wrote into it, and the alignment fixed before it.
        draw_case{"no_protocol", "", false, EFI_SUCCESS, false, 0, kaslr_align, 0xFFFFFFFF, 0, 1, ""},
        draw_case{"failed_unwritten", "", true, EFI_DEVICE_ERROR, false, 0, kaslr_align, 0xFFFFFFFF, 1, 1,
                  "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n"},
        draw_case{"failed_written", "", true, EFI_DEVICE_ERROR, true, 0x40000000, kaslr_align, 0x40000000, 1, 1,
                  "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n"},
        draw_case{"protocol_not_found", "", true, EFI_NOT_FOUND, false, 0, kaslr_align, 0xFFFFFFFF, 1, 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Each message of the start-up at its level: shown at the threshold one
// above it, hidden at the level itself.
enum class startup_case { no_loaded_image, boots, nokaslr, no_rng, rng_error, no_room };

struct level_case {
    const char *name;
    startup_case scenario;
    const char *text; // after "EFI stub: "
    int32_t level;
};

class StartupMessage : public EntryTest, public ::testing::WithParamInterface<std::tuple<level_case, bool>> {};

TEST_P(StartupMessage, HasItsLevel)
{
    const auto &[c, shown] = GetParam();
    EFI_HANDLE image = fw.add_loaded_image(c.scenario == startup_case::nokaslr ? u"nokaslr" : u"");
    switch (c.scenario) {
    case startup_case::no_loaded_image:
        fw.fail("HandleProtocol", EFI_UNSUPPORTED);
        break;
    case startup_case::rng_error:
        rng.status = EFI_DEVICE_ERROR;
        [[fallthrough]];
    case startup_case::boots:
    case startup_case::nokaslr:
        with_rng();
        break;
    case startup_case::no_rng:
        break;
    case startup_case::no_room:
        fw.fail_if("AllocatePages", EFI_OUT_OF_RESOURCES,
                   [](const fake_firmware::call &call) { return call.args[0] == AllocateAddress; });
        break;
    }
    log_threshold = shown ? c.level + 1 : c.level;
    jump = arch_host::run_until_jump([&] { (void)efi_app_entry(image, fw.system_table()); });
    const std::string line = std::string("EFI stub: ") + c.text + "\r\n";
    EXPECT_EQ(fw.output().find(line) != std::string::npos, shown) << fw.output();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, StartupMessage,
    ::testing::Combine(
        ::testing::Values(
            level_case{"loaded_image", startup_case::no_loaded_image,
                       "ERROR: Failed to locate parent's loaded image protocol", 3},
            level_case{"decompressing", startup_case::boots, "Decompressing Tavro Kernel...", 6},
            level_case{"kaslr_disabled", startup_case::nokaslr, "KASLR disabled on kernel command line", 6},
            level_case{"rng_unavailable", startup_case::no_rng, "EFI_RNG_PROTOCOL unavailable", 6},
            level_case{"rng_error", startup_case::rng_error,
                       "ERROR: efi_get_random_bytes() failed (0x8000000000000007)", 3},
            level_case{"no_room", startup_case::no_room, "ERROR: Failed to allocate memory", 3}),
        ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_shown" : "_hidden");
    });

TEST_F(EntryTest, ThePlacementLimitIs2To48)
{
    // Free memory that straddles 2^48, listed last: without a draw the last
    // slot is the highest one whose image still ends at 2^48 - 1.  (The
    // fake firmware never hands it out, so the boot stops there.)
    constexpr uint64_t top = uint64_t(1) << 48;
    fw.add_region(top - 0x100000, 0x200000 / 4096, EfiConventionalMemory, EFI_MEMORY_WB);
    watch_placement(0x10000);
    EXPECT_EQ(start(u""), EFI_NOT_FOUND);
    ASSERT_TRUE(placed.happened);
    EXPECT_EQ(placed.address, top - kernel_bytes) << std::hex << placed.address;
}

TEST_F(EntryTest, MessagesComeInStartUpOrder)
{
    with_rng();
    start(u"nokaslr efi=debug");
    ASSERT_TRUE(jump.happened);
    const size_t decompressing = fw.output().find("EFI stub: Decompressing Tavro Kernel...\r\n");
    const size_t disabled = fw.output().find("EFI stub: KASLR disabled on kernel command line\r\n");
    ASSERT_NE(decompressing, std::string::npos);
    ASSERT_NE(disabled, std::string::npos);
    EXPECT_LT(decompressing, disabled);
}

TEST_F(EntryTest, WorkspaceFailureReturnsSilently)
{
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(start(u""), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

// Records the measurements and how many page reservations came before each.
struct tcg2_fake {
    EFI_TCG2_PROTOCOL protocol{};
    std::vector<std::vector<uint8_t>> measured;
    std::vector<size_t> pages_before;
};
tcg2_fake *tcg2_now;

TEST_F(EntryTest, LoadOptionsAreMeasuredBeforeAnyPageIsReserved)
{
    tcg2_fake tcg2;
    tcg2_now = &tcg2;
    tcg2.protocol.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL *, UINT64, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                          EFI_TCG2_EVENT *) -> EFI_STATUS {
        const auto *bytes = reinterpret_cast<const uint8_t *>(data);
        tcg2_now->measured.emplace_back(bytes, bytes + size);
        tcg2_now->pages_before.push_back(fake_firmware::current().count("AllocatePages"));
        return EFI_SUCCESS;
    };
    fw.install_protocol(nullptr, &tcg2.protocol);
    // Even when the very first reservation then fails.
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(start(u"quiet"), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(tcg2.measured.size(), 1u);
    const char16_t options[] = u"quiet";
    EXPECT_EQ(tcg2.measured[0], std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(options),
                                                     reinterpret_cast<const uint8_t *>(options) + sizeof(options)));
    EXPECT_EQ(tcg2.pages_before[0], 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
}

// What goes back to the firmware after a failed start-up, in order: the
// workspace, the image pages and the command line; anything else freed is
// not listed.  The command line is known by its bytes: the parser's copy of
// it, cut at its '=', differs.
struct release_log {
    std::vector<std::string> order;
    std::string cmdline;

    void watch(fake_firmware &fw, const placement_seen &placed)
    {
        fw.on_call("FreePages", [this, &placed](fake_firmware &, const fake_firmware::call &c) {
            if (c.args[0] == payload_workspace)
                order.push_back("workspace");
            else if (placed.happened && c.args[0] == placed.address)
                order.push_back("image " + std::to_string(c.args[1]));
        });
        fw.on_call("FreePool", [this](fake_firmware &f, const fake_firmware::call &c) {
            auto block = f.pool_info(reinterpret_cast<const void *>(c.args[0]));
            if (block && block->size == cmdline.size() + 1 &&
                std::memcmp(block->address, cmdline.c_str(), cmdline.size() + 1) == 0)
                order.push_back("cmdline");
        });
    }
};

TEST_F(EntryTest, PlacementFailureReleasesEverything)
{
    // The workspace comes first (AllocateMaxAddress); the image's exact
    // placement is refused, and its status is the entry's.
    fw.fail_if("AllocatePages", EFI_NOT_FOUND,
               [](const fake_firmware::call &c) { return c.args[0] == AllocateAddress; });
    release_log released{{}, "console=ttyAMA0"};
    released.watch(fw, placed);
    EXPECT_EQ(start(u"console=ttyAMA0"), EFI_NOT_FOUND);
    EXPECT_FALSE(jump.happened);
    EXPECT_NE(fw.output().find("EFI stub: ERROR: Failed to allocate memory\r\n"), std::string::npos);
    EXPECT_EQ(released.order, (std::vector<std::string>{"workspace", "cmdline"}));
    EXPECT_TRUE(fw.no_leaks());
}

// Payloads that cannot become the kernel: a corrupt frame, and one that
// decodes cleanly but short of the image (here a frame of the kernel's first
// 64 KiB followed by a skippable frame).
struct payload_failure {
    const char *name;
    std::vector<uint8_t> (*frame)(const std::vector<uint8_t> &kernel);
    const char *message;
};

class PayloadFailure : public EntryTest, public ::testing::WithParamInterface<payload_failure> {};

TEST_P(PayloadFailure, ReleasesEverythingAndReturnsLoadError)
{
    host_payload_set(GetParam().frame(kernel), kernel_bytes, code_bytes);
    watch_placement(0x10000);
    release_log released{{}, "console=ttyAMA0"};
    released.watch(fw, placed);
    EXPECT_EQ(start(u"console=ttyAMA0"), EFI_LOAD_ERROR);
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(fw.output(), std::string("EFI stub: ") + GetParam().message);
    // The image's pages as placement reserved them: 192 KiB.
    EXPECT_EQ(released.order, (std::vector<std::string>{"workspace", "image 48", "cmdline"}));
    EXPECT_EQ(fw.count("ExitBootServices"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadFailure,
    ::testing::Values(payload_failure{"checksum",
                                      [](const std::vector<uint8_t> &kernel) {
                                          std::vector<uint8_t> frame = host_payload_compress(kernel);
                                          frame.back() ^= 1;
                                          return frame;
                                      },
                                      "ERROR: ZSTD-decompression failed with status 22\r\n"},
                      payload_failure{"short",
                                      [](const std::vector<uint8_t> &kernel) {
                                          std::vector<uint8_t> frame =
                                              host_payload_compress({kernel.begin(), kernel.begin() + 0x10000});
                                          const uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0,
                                                                       1,    2,    3,    4};
                                          frame.insert(frame.end(), skippable, skippable + sizeof skippable);
                                          return frame;
                                      },
                                      "ERROR: Decompressed kernel is truncated: 65536 of 196608 bytes\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EntryTest, BootPathFailureReturnsImagePagesAndCommandLine)
{
    fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
    watch_placement(0x10000);
    release_log released{{}, "console=ttyAMA0"};
    released.watch(fw, placed);
    EFI_STATUS status = start(u"console=ttyAMA0");
    EXPECT_FALSE(jump.happened);
    // The boot path's status: a failed exit from boot services is a load error.
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_TRUE(code_blocks().empty());
    EXPECT_EQ(released.order, (std::vector<std::string>{"workspace", "image 48", "cmdline"}));
    // Tables handed to the kernel stay; nothing else is left behind.
    EXPECT_TRUE(fw.no_leaks(true));
}

} // namespace
