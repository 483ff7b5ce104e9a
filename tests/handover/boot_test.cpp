// The generic boot path: its order, what it leaves installed when the boot
// fails, the memreserve head and the runtime-properties check.  The
// handover at its end is made to fail through the firmware.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/graphics_output.h"
#include "efi/rng.h"
#include "efi/rt_properties.h"
#include "efi/tcg2.h"
#include "entry/options.h"
#include "handover/boot.h"
#include "handover/display_table.h"
#include "handover/initrd.h"
#include "handover/memreserve.h"
#include "testing/arch/arch_host.h"
#include "firmware/memmap.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "tests/handover/fake_files.h"
#include "tests/handover/fake_smbios.h"

namespace {

// Each of these arrays includes its terminating NUL, so length comparisons below use sizeof - 1.
constexpr char final_message[] = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";
constexpr char memreserve_alloc_message[] = "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n";
constexpr char memreserve_install_message[] = "EFI stub: ERROR: Failed to install memreserve config table!\r\n";

// The recorded argument is a raw address that is read again here, often after the run has ended,
// so the GUID passed to the service must still exist by then. A missing or null argument counts as
// no match.
bool guid_arg(const fake_firmware::call &c, size_t i, const EFI_GUID &guid)
{
    return c.args.size() > i && c.args[i] != 0 && efi_guid_equal(*reinterpret_cast<const EFI_GUID *>(c.args[i]), guid);
}

// The request is recognised only by its pool type and size. Another loader-data request of the
// same size would match too, which matters to the tests that fail or hook this allocation.
bool is_memreserve_pool(const fake_firmware::call &c)
{
    return c.args.size() >= 2 && c.args[0] == EfiLoaderData && c.args[1] == sizeof(memreserve_head);
}

bool is_display_pool(const fake_firmware::call &c)
{
    return c.args.size() >= 2 && c.args[0] == EfiACPIReclaimMemory && c.args[1] == sizeof(display_info_table);
}

// The protocol points at mode and mode points at info, both inside the same object, so a copy
// would still refer to the original. The object has to stay in place and alive while the boot
// runs.
struct gop_output {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    gop_output()
    {
        info.HorizontalResolution = 1024;
        info.VerticalResolution = 768;
        info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
        info.PixelsPerScanLine = 1024;
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        mode.FrameBufferBase = 0x80000000;
        protocol.Mode = &mode;
    }
};

struct BootSequence : FirmwareTest {
    // The order of these members matters: loaded is looked up from image, so image has to be
    // initialised first.
    EFI_HANDLE image = fw.add_loaded_image(u"");
    EFI_LOADED_IMAGE_PROTOCOL *loaded = fw.loaded_image(image);
    UINT64 image_base = 0x48000000;
    char cmdline[1] = "";

    BootSequence()
    {
        // The handover's 2 MiB tree cannot be had: the boot fails at its end.
        fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    }

    // Pool handed out from here on holds stale bytes, as firmware pool does.
    void dirty_free_memory()
    {
        for (const auto &r : fw.memory_map()) {
            // Only free regions that begin inside the arena are filled. The length is then
            // clipped: a 16-page region starting 4 pages before the arena's end gets 4 pages, or
            // 16384 bytes, of 0xEE.
            if (r.type != EfiConventionalMemory || r.start < fw.arena_base() || r.start >= fw.arena_end())
                continue;
            UINT64 bytes = std::min(r.pages * EFI_PAGE_SIZE, fw.arena_end() - r.start);
            fw.expose(r.start, bytes);
            std::memset(reinterpret_cast<void *>(r.start), 0xEE, bytes);
        }
    }

    EFI_STATUS run() { return efi_run_boot_sequence(image, loaded, image_base, cmdline); }

    // Index of the first recorded call of the service that satisfies pred.
    size_t first(const std::string &service, const std::function<bool(const fake_firmware::call &)> &pred) const
    {
        const auto &calls = fw.calls();
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].service == service && pred(calls[i]))
                return i;
        // The failure is recorded without stopping the test. The returned index is one past the
        // last call, fit for comparing positions but not for indexing calls().
        ADD_FAILURE() << "no matching " << service;
        return calls.size();
    }
    // Unlike first(), finding nothing is no failure here, so tests use this to show that a call
    // was not made.
    std::vector<size_t> all(const std::string &service, const std::function<bool(const fake_firmware::call &)> &pred) const
    {
        std::vector<size_t> found;
        const auto &calls = fw.calls();
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].service == service && pred(calls[i]))
                found.push_back(i);
        return found;
    }
};

TEST_F(BootSequence, FailedHandoverReturnsItsStatusAndKeepsTheMemreserveHead)
{
    // Whatever page the head gets holds stale bytes.
    fw.on_call("AllocatePool", [&](fake_firmware &, const fake_firmware::call &c) {
        // The fill is tied to the head's own allocation, so the zero fields checked below must
        // have been written by the boot code and cannot be left over from fresh memory.
        if (is_memreserve_pool(c))
            dirty_free_memory();
    });
    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    auto *head = static_cast<const memreserve_head *>(fw.table(MEMRESERVE_CONFIG_TABLE_GUID));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->slot_count, 0u);
    EXPECT_EQ(head->used_count, 0u);
    EXPECT_EQ(head->next_head, 0u);
    auto pool = fw.outstanding_pool();
    // The installed table must be the pool block itself, matched by address, so that its size and
    // memory type can be checked from the firmware's own record.
    auto it = std::find_if(pool.begin(), pool.end(), [&](const auto &p) { return p.address == head; });
    ASSERT_NE(it, pool.end());
    EXPECT_EQ(it->size, 16u);
    EXPECT_EQ(it->type, UINT32(EfiLoaderData));

    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    // The handover's own report closes the output.
    const std::string out = fw.output();
    // This has to stop the test when it fails: with shorter output the subtraction in the next
    // line would wrap around and substr would throw.
    ASSERT_GE(out.size(), sizeof(final_message) - 1);
    EXPECT_EQ(out.substr(out.size() - (sizeof(final_message) - 1)), final_message);
    EXPECT_EQ(out.find("memreserve"), std::string::npos);
    // Only tables meant to outlive a failed boot remain.
    EXPECT_TRUE(fw.no_leaks(true));
}

// Each step is recognised by one characteristic firmware call, and the positions of those calls in
// the record are compared pairwise. Since each pair shares a step with the next, the comparisons
// together fix the whole sequence.
TEST_F(BootSequence, StepsRunInTheirOrder)
{
    // Graphics output has to be present, or the display table would be removed right after the
    // failed setup and not at the end.
    gop_output gop;
    fw.install_protocol(nullptr, &gop.protocol);
    fake_smbios smbios;
    fw.install_protocol(nullptr, &smbios.protocol);

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    size_t smbios_lookup = first("LocateProtocol", [](const auto &c) {
        return guid_arg(c, 0, efi_protocol_guid<EFI_SMBIOS_PROTOCOL>::value);
    });
    size_t display_pool = first("AllocatePool", is_display_pool);
    // The same service both installs and removes a table: a non-null second argument installs it,
    // a null one removes it. The search for display_removal below relies on the opposite test.
    size_t display_install = first("InstallConfigurationTable", [](const auto &c) {
        return guid_arg(c, 0, DISPLAY_INFO_TABLE_GUID) && c.args[1] != 0;
    });
    size_t gop_search = first("LocateHandleBuffer", [](const auto &c) {
        return guid_arg(c, 1, efi_protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>::value);
    });
    size_t event_log = first("LocateProtocol", [](const auto &c) {
        return guid_arg(c, 0, efi_protocol_guid<EFI_TCG2_PROTOCOL>::value);
    });
    size_t initrd = first("LocateDevicePath", [](const auto &c) {
        return guid_arg(c, 0, efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value);
    });
    size_t seed_rng = first("LocateProtocol", [](const auto &c) {
        return guid_arg(c, 0, efi_protocol_guid<EFI_RNG_PROTOCOL>::value);
    });
    size_t seed_variable = first("GetVariable", [](const auto &c) { return c.text == u"RandomSeed"; });
    size_t memreserve_install = first("InstallConfigurationTable", [](const auto &c) {
        return guid_arg(c, 0, MEMRESERVE_CONFIG_TABLE_GUID);
    });
    size_t memreserve_pool = first("AllocatePool", is_memreserve_pool);
    // No initrd is offered in this test, so the first page request of any kind is the one for the
    // handover's tree.
    size_t tree = first("AllocatePages", [](const auto &) { return true; });
    size_t display_removal = first("InstallConfigurationTable", [](const auto &c) {
        return guid_arg(c, 0, DISPLAY_INFO_TABLE_GUID) && c.args[1] == 0;
    });

    EXPECT_LT(smbios_lookup, display_pool);
    EXPECT_LT(display_pool, display_install);
    EXPECT_LT(display_install, gop_search);
    EXPECT_LT(gop_search, event_log);
    EXPECT_LT(event_log, initrd);
    EXPECT_LT(initrd, seed_rng);
    EXPECT_LT(seed_rng, seed_variable);
    EXPECT_LT(seed_variable, memreserve_pool);
    EXPECT_LT(memreserve_pool, memreserve_install);
    EXPECT_LT(memreserve_install, tree);
    // A filled display table stays until the handover has failed.
    EXPECT_LT(tree, display_removal);
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks(true));
}

// With no graphics protocol installed, the display table goes in and comes out again before the
// memreserve step. The exact count of two calls also shows that the failed handover does not
// remove it a second time.
TEST_F(BootSequence, FailedGraphicsSetupRemovesTheTableAtOnceAndOnlyOnce)
{
    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    auto display_calls = all("InstallConfigurationTable",
                             [](const auto &c) { return guid_arg(c, 0, DISPLAY_INFO_TABLE_GUID); });
    // The next lines index into this list, so a wrong count must end the test here.
    ASSERT_EQ(display_calls.size(), 2u);
    EXPECT_NE(fw.calls()[display_calls[0]].args[1], 0u);
    EXPECT_EQ(fw.calls()[display_calls[1]].args[1], 0u);
    size_t memreserve_pool = first("AllocatePool", is_memreserve_pool);
    EXPECT_LT(display_calls[1], memreserve_pool);
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(BootSequence, NoDisplayTableMeansNoGraphicsSetup)
{
    // Graphics output is offered on purpose: the missing search below can then only be due to the
    // missing table, not to a missing device.
    gop_output gop;
    fw.install_protocol(nullptr, &gop.protocol);
    fw.fail_if("AllocatePool", EFI_OUT_OF_RESOURCES, is_display_pool);

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    EXPECT_TRUE(all("LocateHandleBuffer", [](const auto &c) {
                    return guid_arg(c, 1, efi_protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>::value);
                }).empty());
    EXPECT_TRUE(all("InstallConfigurationTable", [](const auto &c) {
                    return guid_arg(c, 0, DISPLAY_INFO_TABLE_GUID);
                }).empty());
    // The rest of the boot went on.
    EXPECT_NE(fw.table(MEMRESERVE_CONFIG_TABLE_GUID), nullptr);
}

TEST_F(BootSequence, MemreserveAllocationFailureIsReportedAndTheBootGoesOn)
{
    fw.fail_if("AllocatePool", EFI_OUT_OF_RESOURCES, is_memreserve_pool);

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    const std::string out = fw.output();
    size_t reported = out.find(memreserve_alloc_message);
    ASSERT_NE(reported, std::string::npos) << out;
    // Position 0 means that nothing was printed before this message.
    EXPECT_EQ(out.find(memreserve_install_message), std::string::npos);
    // Before everything the handover printed, which ends the output.
    EXPECT_EQ(reported, 0u) << out;
    // The last occurrence must start exactly one message length before the end, so no text can
    // follow it.
    EXPECT_EQ(out.rfind(final_message), out.size() - (sizeof(final_message) - 1)) << out;
    EXPECT_EQ(fw.table(MEMRESERVE_CONFIG_TABLE_GUID), nullptr);
    EXPECT_TRUE(all("InstallConfigurationTable", [](const auto &c) {
                    return guid_arg(c, 0, MEMRESERVE_CONFIG_TABLE_GUID);
                }).empty());
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(BootSequence, MemreserveInstallFailureKeepsTheBlock)
{
    fw.fail_if("InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
               [](const auto &c) { return guid_arg(c, 0, MEMRESERVE_CONFIG_TABLE_GUID); });

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    const std::string out = fw.output();
    EXPECT_EQ(out.find(memreserve_install_message), 0u) << out;
    EXPECT_EQ(out.find(memreserve_alloc_message), std::string::npos);
    EXPECT_NE(out.find(final_message), std::string::npos) << out;
    EXPECT_EQ(fw.table(MEMRESERVE_CONFIG_TABLE_GUID), nullptr);
    auto pool = fw.outstanding_pool();
    // The refused head is still held after the run, and exactly once: the install failure neither
    // frees the block nor leads to a second allocation.
    EXPECT_EQ(std::count_if(pool.begin(), pool.end(),
                            [](const auto &p) { return p.size == 16 && p.type == EfiLoaderData; }),
              1);
}

// Error level: hidden by "quiet" (threshold 3), shown from threshold 4 on.
TEST_F(BootSequence, MemreserveErrorsAreOfErrorLevel)
{
    struct row {
        bool install_fails;
        INT32 threshold;
        const char *shown;
    };
    const row rows[] = {
        {false, 3, nullptr},
        {false, 4, memreserve_alloc_message},
        {true, 3, nullptr},
        {true, 4, memreserve_install_message},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "install fails " << r.install_fails << ", threshold " << r.threshold);
        // This also drops the page failure armed by the fixture's constructor, so it has to be
        // armed again below or the handover would get its tree.
        fw.clear_failures();
        fw.clear_output();
        fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
        if (r.install_fails)
            fw.fail_if("InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
                       [](const auto &c) { return guid_arg(c, 0, MEMRESERVE_CONFIG_TABLE_GUID); });
        else
            fw.fail_if("AllocatePool", EFI_OUT_OF_RESOURCES, is_memreserve_pool);
        log_threshold = r.threshold;

        EXPECT_EQ(run(), EFI_LOAD_ERROR);

        const std::string out = fw.output();
        // At threshold 3 the handover's own final error is hidden as well, so the output must be
        // empty. At threshold 4 that error follows the memreserve message, so only the beginning
        // is compared.
        if (r.shown == nullptr)
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(out.substr(0, std::strlen(r.shown)), r.shown);
    }
}

TEST_F(BootSequence, HandoverStatusIsReturnedUnchanged)
{
    // A machine that keeps the virtual map, so the handover first sizes its
    // runtime buffer; that buffer's pool is refused.
    fake_smbios smbios;
    smbios.records = {processor(0x0A160002, 0, {})};
    fw.install_protocol(nullptr, &smbios.protocol);
    // The memreserve head is loader data too and is allocated before the first GetMemoryMap call.
    // Refusing loader data only once that call has been seen lets the head through and hits the
    // runtime buffer.
    bool probed = false;
    fw.on_call("GetMemoryMap", [&](fake_firmware &, const fake_firmware::call &) { probed = true; });
    fw.fail_if("AllocatePool", EFI_OUT_OF_RESOURCES,
               [&](const fake_firmware::call &c) { return probed && c.args[0] == EfiLoaderData; });
    // With graphics set up, the display table is still installed when the handover fails, so its
    // absence below shows that this failure path removes it too.
    gop_output gop;
    fw.install_protocol(nullptr, &gop.protocol);

    // The other failing boots here end in EFI_LOAD_ERROR, so this different code can only come
    // through if the handover's status is passed on.
    EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(fw.output(), "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n"
                           "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n" +
                               std::string(final_message));
    EXPECT_EQ(fw.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_NE(fw.table(MEMRESERVE_CONFIG_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.no_leaks(true));
}

// The initrd is asked for below 2^47 above the image's 1 GiB boundary; the
// LoadFile2 route allocates right up to that limit.
TEST_F(BootSequence, TheInitrdIsLoadedBelowTheImagesWindow)
{
    constexpr UINT64 GiB = UINT64(1) << 30;
    constexpr UINT64 window = UINT64(1) << 47;
    fake_load_file2 initrd;
    initrd.data.assign(0x3000, 0x11);
    initrd.install(fw, path_bytes(initrd_media_device_path.bytes, initrd_media_device_path.bytes + 24));
    struct row {
        UINT64 image_base, highest_byte;
    };
    // The expected value is the last usable byte, one below the limit. 0x48000000 rounds down to 1
    // GiB, giving 2^47 + 1 GiB - 1, while 0x200000 rounds down to 0 and leaves 2^47 - 1.
    const row rows[] = {
        {0x48000000, window + GiB - 1},
        {4 * GiB + 0x10000, window + 4 * GiB - 1},
        {0x200000, window - 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.image_base);
        // Without this, first() and pages[0] would keep finding the calls of the first row.
        fw.clear_calls();
        image_base = r.image_base;

        EXPECT_EQ(run(), EFI_LOAD_ERROR);

        auto probe = first("LocateDevicePath", [](const auto &c) {
            return guid_arg(c, 0, efi_protocol_guid<EFI_LOAD_FILE2_PROTOCOL>::value);
        });
        auto pages = fw.calls("AllocatePages");
        ASSERT_FALSE(pages.empty());
        // The initrd's request is the first for pages in the run. It is refused by the fixture
        // like the tree's, but it is recorded with its address limit, and the boot still goes on
        // to the handover.
        EXPECT_EQ(pages[0].args[3], r.highest_byte);
        EXPECT_LT(probe, first("AllocatePages", [](const auto &) { return true; }));
    }
}

// ---- the runtime-properties check -----------------------------------------

struct RuntimeProperties : BootSequence {
    fake_smbios smbios;
    // The last field is the mask of supported services. Left at 0 it claims none, which is what
    // the ordering test below installs.
    EFI_RT_PROPERTIES_TABLE properties{1, sizeof(EFI_RT_PROPERTIES_TABLE), 0};
    RuntimeProperties()
    {
        // A machine that keeps the virtual map by its processor record.
        smbios.records = {processor(0x0A160001, 0, {})};
        fw.install_protocol(nullptr, &smbios.protocol);
    }
};

// The table can only switch the option on. A mask without bit 0x80 turns 0 into 1, as 0x3FFF &
// ~0x80 = 0x3F7F does, while a mask with that bit leaves the option as it was, even when it was
// already 1.
TEST_F(RuntimeProperties, TableDecidesOnlyWhenItLacksTheService)
{
    struct row {
        const char *what;
        bool table;
        UINT32 supported;
        UINT8 novamap_before, novamap_after;
    };
    const row rows[] = {
        {"no table", false, 0, 0, 0},
        {"no table, novamap", false, 0, 1, 1},
        {"nothing supported", true, 0, 0, 1},
        {"everything but the virtual map", true, 0x3FFF & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, 0, 1},
        {"the virtual map alone", true, 0x80, 0, 0},
        {"all services", true, 0x3FFF, 0, 0},
        {"all services, novamap", true, 0x3FFF, 1, 1},
        {"nothing supported, novamap", true, 0, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A run can leave the option at 1, so each row starts from fresh options before setting
        // its own value.
        efi_reset_boot_options();
        opt_no_vamap = r.novamap_before;
        properties.RuntimeServicesSupported = r.supported;
        fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, r.table ? &properties : nullptr);

        EXPECT_EQ(run(), EFI_LOAD_ERROR);

        EXPECT_EQ(opt_no_vamap, r.novamap_after);
    }
}

TEST_F(RuntimeProperties, CheckedAfterTheDisplayAndBeforeTheMemreserveHead)
{
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    // 0xFF is neither value of the option, so a hook that did not run fails the checks at the end.
    UINT8 at_memreserve = 0xFF;
    fw.on_call("AllocatePool", [&](fake_firmware &, const fake_firmware::call &c) {
        if (is_memreserve_pool(c))
            at_memreserve = opt_no_vamap;
    });
    UINT8 at_display = 0xFF;
    fw.on_call("AllocatePool", [&](fake_firmware &, const fake_firmware::call &c) {
        if (is_display_pool(c))
            at_display = opt_no_vamap;
    });

    EXPECT_EQ(run(), EFI_LOAD_ERROR);

    EXPECT_EQ(at_display, 0);
    EXPECT_EQ(at_memreserve, 1);
}

// ---- whole boots -----------------------------------------------------------

struct BootToKernel : FirmwareTest {
    EFI_HANDLE image = fw.add_loaded_image(u"");
    EFI_LOADED_IMAGE_PROTOCOL *loaded = fw.loaded_image(image);
    char cmdline[6] = "quiet";
    fake_smbios smbios;

    BootToKernel()
    {
        // A machine that keeps the virtual map.
        smbios.records = {processor(0x0A160001, 0, {})};
        fw.install_protocol(nullptr, &smbios.protocol);
    }

    // A successful boot leaves through the jump to the kernel and does not return. Coming back
    // from the boot sequence is therefore recorded as a failure, together with the status.
    arch_host::jump boot()
    {
        return arch_host::run_until_jump([&] {
            EFI_STATUS status = efi_run_boot_sequence(image, loaded, 0x48000000, cmdline);
            ADD_FAILURE() << "the boot returned " << std::hex << status;
        });
    }

    // Runtime regions outside the arena that appear once the handover has
    // sized its runtime buffer: the final map then holds more of them.
    void grow_runtime_regions_after_the_probe(unsigned n)
    {
        // The flag lives in the hook and survives between calls, so the regions are added at the
        // first page allocation only and not again at later ones.
        fw.on_call("AllocatePages", [this, n, done = false](fake_firmware &f, const fake_firmware::call &) mutable {
            if (done)
                return;
            done = true;
            // The regions are one page each and 4 MiB apart, at 0x100000000, 0x100400000 and so
            // on, so no two of them touch and each needs its own descriptor.
            for (unsigned i = 0; i < n; i++)
                f.add_region(0x100000000ull + i * 0x400000ull, 1, EfiRuntimeServicesData,
                             EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
        });
    }

    std::vector<EFI_MEMORY_DESCRIPTOR> final_runtime_regions() const
    {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        auto *map = static_cast<const memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
        if (map == nullptr)
            return out;
        // The step is the size the firmware reports, which may be larger than the structure. A
        // remainder too short for a whole descriptor is not read.
        for (UINT64 off = 0; off + map->DescriptorSize <= map->MemoryMapSize; off += map->DescriptorSize) {
            EFI_MEMORY_DESCRIPTOR d;
            std::memcpy(&d, map->MemoryMap + off, sizeof(d));
            if (d.Attribute & EFI_MEMORY_RUNTIME)
                out.push_back(d);
        }
        return out;
    }
};

TEST_F(BootToKernel, FewNewRuntimeRegionsStillGetTheVirtualMap)
{
    grow_runtime_regions_after_the_probe(2);
    ASSERT_TRUE(boot().happened);
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    auto rt = final_runtime_regions();
    ASSERT_EQ(rt.size(), 2u);
    EXPECT_EQ(rt[0].VirtualStart, 0x20000000u);
    // The map passed to the firmware holds just the two runtime descriptors, not the whole memory
    // map: with 48-byte descriptors that would be 96 bytes.
    EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 2 * fw.virtual_map_calls()[0].descriptor_size);
}

// The runtime buffer is sized by a probe taken before the tree and the
// final map exist; should the final map hold more runtime regions than it
// has room for, the boot goes on without moving the runtime services, and
// the kernel reads every runtime region as not moved.
TEST_F(BootToKernel, RuntimeRegionsThatOutgrowTheBufferSkipTheVirtualMap)
{
    // Counted before the boot, this is the size of the whole map, not only its runtime part.
    // Adding eight regions more than that exceeds what a buffer sized from such a map can hold.
    const size_t probed = fw.memory_map().size();
    grow_runtime_regions_after_the_probe(unsigned(probed) + 8);

    ASSERT_TRUE(boot().happened);

    EXPECT_TRUE(fw.virtual_map_calls().empty());
    auto rt = final_runtime_regions();
    ASSERT_GT(rt.size(), probed);
    // Equal addresses are how the kernel sees a region as not moved. A virtual address left over
    // from a partly finished assignment would show up here.
    for (const auto &d : rt)
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    EXPECT_EQ(opt_no_vamap, 1);
}

// ---- the initrd's window ------------------------------------------------

TEST(InitrdLimit, TwoToThe47AboveTheImagesGiBBoundary)
{
    constexpr UINT64 GiB = UINT64(1) << 30;
    constexpr UINT64 window = UINT64(1) << 47;
    struct row {
        UINT64 image_base, limit;
    };
    // The limit is exclusive and depends only on the base rounded down to 1 GiB. 5 GiB - 0x200000
    // still lies in the block that starts at 4 GiB, and GiB - 0x10000 rounds down to 0, so its
    // limit is 2^47 alone.
    const row rows[] = {
        {4 * GiB + 0x10000, window + 4 * GiB},
        {GiB, window + GiB},
        {GiB - 0x10000, window},
        {0x200000, window},
        {0, window},
        {5 * GiB - 0x200000, window + 4 * GiB},
    };
    for (const row &r : rows)
        EXPECT_EQ(efi_initrd_hard_limit(r.image_base), r.limit) << std::hex << r.image_base;
}

} // namespace
