// The whole boot, from the firmware's call of the entry point to the jump,
// on a platform that offers everything the stub uses, with every firmware
// call failed in turn.  A clean boot is recorded first; then call i fails,
// once with a status typical of that call and once with EFI_DEVICE_ERROR,
// its outputs poisoned; then every call j that only happened because i
// failed is failed as well.  Each boot either enters the kernel or returns
// a status that the failed call can lead to, and leaves nothing behind but
// what is meant to outlive a failed boot.  A failure inside a step of the
// boot that is only best effort must end in the kernel.  No configuration
// table is left pointing at freed memory (the fake firmware refuses such a
// free) or holding a failed call's poisoned outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libfdt.h"

#include "efi/rt_properties.h"
#include "entry/entry.h"
#include "firmware/memmap.h"
#include "firmware/pages.h"
#include "handover/display_table.h"
#include "handover/event_log.h"
#include "handover/fdt_handover.h"
#include "handover/initrd.h"
#include "handover/memreserve.h"
#include "handover/secure_boot.h"
#include "handover/seed_table.h"
#include "testing/arch/arch_host.h"
#include "testing/fake_firmware/callers.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/fake_firmware/fake_protocols.h"
#include "testing/fake_firmware/stub_state.h"
#include "testing/payload/host_payload.h"

namespace {

namespace fp = fake_protocols;
using call = fake_firmware::call;

constexpr uint32_t kernel_bytes = 0x30000;
constexpr uint32_t code_bytes = 0x10000;

enum class scenario { load_file2, option_files };

const char *name_of(scenario s) { return s == scenario::load_file2 ? "LoadFile2" : "OptionFiles"; }

// ---- the platform ---------------------------------------------------------------

fp::bytes flat_tree(int reservations)
{
    fp::bytes tree(4096);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
    for (int i = 0; i < reservations; i++)
        EXPECT_EQ(fdt_add_mem_rsv(tree.data(), 0x80000000ull + i * 0x10000ull, 0x1000), 0);
    EXPECT_GE(fdt_add_subnode(tree.data(), 0, "memory"), 0);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

fp::bytes numbered(size_t n, uint8_t seed)
{
    fp::bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 13 + seed);
    return v;
}

// Everything the stub can use, on the current fake firmware.
struct platform {
    fake_firmware &fw;
    fp::rng rng;
    fp::tcg2 tcg2;
    fp::memory_attributes attributes;
    fp::gop plain_gop{{{640, 480, PixelBltOnly}}};
    fp::gop console_gop{{{800, 600, PixelBlueGreenRedReserved8BitPerColor},
                         {1024, 768, PixelRedGreenBlueReserved8BitPerColor},
                         {1280, 1024, PixelBitMask},
                         {1920, 1080, PixelBltOnly}}};
    fp::smbios smbios;
    fp::pci_function root_port{0, 1, 0x0200, 0x0006};
    fp::pci_function bridge{0, 2, PCI_CLASS_BRIDGE_P2P, 0x0007};
    fp::pci_function nic{1, 0, 0x0200, 0x0006};
    fp::pci_function vga{1, 1, PCI_CLASS_DISPLAY_VGA, 0x0007};
    fp::load_file2 initrd_loader;
    fp::volume boot_volume{"boot"};
    fp::volume data_volume{"data"};
    fp::devpath_from_text text;
    fp::bytes firmware_tree = flat_tree(2);
    fp::bytes file_tree = flat_tree(1);
    EFI_RT_PROPERTIES_TABLE rt_properties{1, sizeof(EFI_RT_PROPERTIES_TABLE), 0x3FFF};
    EFI_HANDLE image = nullptr;

    platform(fake_firmware &f, scenario s) : fw(f)
    {
        // Runtime regions: firmware data inside the arena, MMIO above it.
        fw.shape(fw.arena_base() + 0x100000, 16, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
        fw.shape(fw.arena_base() + 0x200000, 512, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
        fw.add_region(0x09010000, 1, EfiMemoryMappedIO, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);

        rng.install(fw);
        tcg2.install(fw);
        tcg2.install_final_events(fw);
        attributes.install(fw);
        plain_gop.install(fw, false);
        console_gop.install(fw, true);
        smbios.records = {fp::smbios_structure(1, 0x1B, {"board"}), fp::smbios_processor(0x0A160001, 1, {"CPU"})};
        smbios.install(fw);
        for (fp::pci_function *p : {&root_port, &bridge, &nic, &vga})
            p->install(fw);
        text.install(fw);

        fw.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
        fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt_properties);
        auto *earlier = static_cast<seed_handover *>(fw.firmware_pool(EfiACPIReclaimMemory, 4 + 16));
        earlier->seed_bytes = 16;
        std::memset(earlier->seed_data, 0x5E, 16);
        fw.install_table(SEED_HANDOVER_TABLE_GUID, earlier);

        const uint32_t nv_bs_rt =
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        fw.set_variable(u"RandomSeed", SEED_HANDOVER_TABLE_GUID, nv_bs_rt, numbered(32, 3));
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        {0});
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        {0});
        fw.set_variable(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID,
                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {0});

        boot_volume.read_chunk = 0x3000; // short reads
        boot_volume.install(fw, fp::dp_join({fp::dp_partition(1), fp::dp_end()}));
        data_volume.install(fw, fp::dp_join({fp::dp_partition(2), fp::dp_end()}));
        text.paths[u"HD(2)/\\b.img"] = fp::dp_join({fp::dp_partition(2), fp::dp_file(u"\\b.img"), fp::dp_end()});

        std::u16string options = u"efi=disable_early_pci_dma ";
        if (s == scenario::load_file2) {
            initrd_loader.data = numbered(0x5000, 1);
            initrd_loader.install(fw, fp::bytes(initrd_media_device_path.bytes,
                                                initrd_media_device_path.bytes + sizeof initrd_media_device_path.bytes));
            // Read only when the loader's path is not found.
            boot_volume.files[u"fallback.img"] = numbered(0x2000, 2);
            options += u"video=efifb:auto initrd=\\fallback.img";
        } else {
            boot_volume.files[u"a.img"] = numbered(0x4100, 4);
            data_volume.files[u"\\b.img"] = numbered(0x1800, 5);
            boot_volume.files[u"board.dtb"] = file_tree;
            options += u"initrd=\\a.img initrd=HD(2)/\\b.img dtb=\\board.dtb video=efifb:list";
            fw.queue_key(EFI_INPUT_KEY{0, u' '}, 1000000);
        }
        image = fw.add_loaded_image(options, boot_volume.handle);
    }

    size_t open_files() const { return boot_volume.open_handles() + data_volume.open_handles(); }
};

// ---- what a failure may lead to ----------------------------------------------------

// The status a firmware would typically answer when the call fails.
EFI_STATUS typical_status(const std::string &service)
{
    static const std::map<std::string, EFI_STATUS> typical = {
        {"AllocatePages", EFI_OUT_OF_RESOURCES},
        {"AllocatePool", EFI_OUT_OF_RESOURCES},
        {"FreePages", EFI_NOT_FOUND},
        {"FreePool", EFI_INVALID_PARAMETER},
        {"GetMemoryMap", EFI_BUFFER_TOO_SMALL},
        {"HandleProtocol", EFI_UNSUPPORTED},
        {"LocateProtocol", EFI_NOT_FOUND},
        {"LocateHandleBuffer", EFI_NOT_FOUND},
        {"LocateDevicePath", EFI_NOT_FOUND},
        {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES},
        {"DisconnectController", EFI_INVALID_PARAMETER},
        {"ExitBootServices", EFI_INVALID_PARAMETER},
        {"CreateEvent", EFI_OUT_OF_RESOURCES},
        {"SetTimer", EFI_INVALID_PARAMETER},
        {"WaitForEvent", EFI_UNSUPPORTED},
        {"CloseEvent", EFI_INVALID_PARAMETER},
        {"Stall", EFI_UNSUPPORTED},
        {"GetVariable", EFI_NOT_FOUND},
        {"SetVariable", EFI_WRITE_PROTECTED},
        {"SetVirtualAddressMap", EFI_UNSUPPORTED},
        {"OutputString", EFI_UNSUPPORTED},
        {"ReadKeyStroke", EFI_NOT_READY},
        {"RNG.GetRNG", EFI_UNSUPPORTED},
        {"TCG2.GetEventLog", EFI_INVALID_PARAMETER},
        {"TCG2.HashLogExtendEvent", EFI_VOLUME_FULL},
        {"GOP.QueryMode", EFI_INVALID_PARAMETER},
        {"GOP.SetMode", EFI_UNSUPPORTED},
        {"LoadFile2.LoadFile", EFI_NOT_FOUND},
        {"FileSystem.OpenVolume", EFI_NOT_FOUND},
        {"File.Open", EFI_NOT_FOUND},
        {"File.Read", EFI_VOLUME_CORRUPTED},
        {"File.GetInfo", EFI_BUFFER_TOO_SMALL},
        {"File.Close", EFI_DEVICE_ERROR},
        {"DevicePathFromText.ConvertTextToDevicePath", EFI_OUT_OF_RESOURCES},
        {"PciIo.GetLocation", EFI_UNSUPPORTED},
        {"PciIo.Pci.Read", EFI_UNSUPPORTED},
        {"PciIo.Pci.Write", EFI_UNSUPPORTED},
        {"SMBIOS.GetNext", EFI_NOT_FOUND},
        {"MemoryAttribute.GetMemoryAttributes", EFI_UNSUPPORTED},
        {"MemoryAttribute.SetMemoryAttributes", EFI_UNSUPPORTED},
        {"MemoryAttribute.ClearMemoryAttributes", EFI_UNSUPPORTED},
    };
    auto it = typical.find(service);
    return it == typical.end() ? EFI_DEVICE_ERROR : it->second;
}

// The steps of the boot whose failures it survives, each named by the stub
// function that runs it: a failure anywhere inside one of them, whatever the
// service, must end in the kernel.  (The runtime-properties check only reads
// a table and makes no call to fail.)
struct best_effort_step {
    const char *step;
    const char *function;
    bool only_after_a_failure = false; // a clean boot does not run it
};
constexpr best_effort_step best_effort_steps[] = {
    {"measurement", "efi_measure_blob"},
    {"random draw", "efi_get_random_bytes"},
    {"protection", "efi_protect_image_regions"},
    {"runtime-map decision", "efi_decide_runtime_remap"},
    {"display table", "efi_create_display_table"},
    {"graphics", "efi_configure_display"},
    {"display-table removal", "efi_remove_display_table", true},
    {"event log", "efi_publish_event_log"},
    {"initrd", "efi_obtain_initrd"},
    {"seed table", "efi_publish_seed_table"},
    {"memreserve head", "install_memreserve_head"},
    {"Secure Boot variables", "efi_query_secure_boot"},
    {"PCI shutdown", "efi_quiesce_pci_bus_masters"},
    {"runtime virtual map", "efi_set_runtime_virtual_map"},
};

// Releases and messages never end the boot, wherever they stand; nor does a
// failed device-path conversion, after which a file is looked for on the
// boot volume (where this platform keeps every file named without one).
bool never_fatal(const std::string &service)
{
    return service == "FreePages" || service == "FreePool" || service == "OutputString" || service == "CloseEvent" ||
           service == "DevicePathFromText.ConvertTextToDevicePath";
}

// The best-effort step that a call stands in, or NULL.
const best_effort_step *step_of(const call &c)
{
    for (const best_effort_step &s : best_effort_steps)
        if (fake_callers::called_from(c.callers, s.function))
            return &s;
    return nullptr;
}

// Calls that cannot fail (they return nothing) and are not swept.
bool sweepable(const call &c) { return c.service != "CopyMem" && c.service != "SetMem"; }

// What a refused boot may return when the given call failed with status:
// the firmware's status passed on; EFI_LOAD_ERROR for the handover and for
// unexpected answers; EFI_OUT_OF_RESOURCES for a failed command-line
// conversion and a placement without a slot, which may also end in
// EFI_NOT_FOUND.
bool allowed_status(EFI_STATUS returned, const std::vector<std::pair<std::string, EFI_STATUS>> &failed)
{
    if (returned == EFI_LOAD_ERROR)
        return true;
    for (const auto &[service, status] : failed) {
        if (returned == status)
            return true;
        if ((service == "AllocatePool" || service == "AllocatePages" || service == "GetMemoryMap") &&
            (returned == EFI_OUT_OF_RESOURCES || returned == EFI_NOT_FOUND))
            return true;
    }
    return false;
}

// ---- one boot --------------------------------------------------------------------------

struct injection {
    size_t index;
    EFI_STATUS status;
    std::string service; // for the messages
};

// What a refused boot may leave behind, by name.
const char *const leftover_names[] = {
    "event-log table", "initrd table", "seed table", "memreserve table", "memory-map table after an exit attempt",
    "memreserve head whose install failed", "pool block whose free failed", "pages whose free failed",
    "initrd pages", "display table whose removal failed", "memory-map table whose removal failed",
};
enum leftover_kind {
    left_event_log, left_initrd, left_seed, left_memreserve, left_memmap, left_memreserve_head, left_failed_free_pool,
    left_failed_free_pages, left_initrd_pages, left_display_unremoved, left_memmap_unremoved, left_kinds
};

struct outcome {
    bool entered = false;
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<call> calls;
    unsigned leftovers[left_kinds] = {};
};

uint64_t as_address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Byte ranges [start, end), kept disjoint and ordered.
using ranges = std::map<uint64_t, uint64_t>;

void add_range(ranges &r, uint64_t start, uint64_t end)
{
    if (start < end)
        r[start] = std::max(r[start], end);
}

// r without [start, end).
void remove_range(ranges &r, uint64_t start, uint64_t end)
{
    ranges out;
    for (const auto &[a, b] : r) {
        if (b <= start || a >= end) {
            out[a] = b;
            continue;
        }
        if (a < start)
            out[a] = start;
        if (b > end)
            out[end] = b;
    }
    r = std::move(out);
}

ranges page_ranges(const fake_firmware &fw)
{
    ranges r;
    for (const auto &b : fw.outstanding_pages())
        add_range(r, b.address, b.address + b.pages * EFI_PAGE_SIZE);
    return r;
}

// Whether bytes [p, p + size) hold the 32-bit poison pattern at an aligned
// offset: what a failed call's outputs leave behind.
bool holds_poison(const void *p, uint64_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(p);
    for (uint64_t at = 0; at + 4 <= size; at += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + at, 4);
        if (fake_firmware::is_poison32(word))
            return true;
    }
    return false;
}

// No table the boot published holds a failed call's outputs.  The memory
// map's record is read as a reader would: its header, then the descriptors
// that its size claims (the rest of the block is only room to grow).
void expect_no_poison_published(const fake_firmware &fw, const std::set<uint64_t> &before)
{
    for (const auto &t : fw.tables()) {
        if (before.count(as_address(t.VendorTable)) || fake_firmware::is_poison(t.VendorTable))
            continue;
        const auto block = fw.pool_info(t.VendorTable);
        if (!block)
            continue;
        const std::string guid = to_string(t.VendorGuid);
        if (efi_guid_equal(t.VendorGuid, MEMMAP_HANDOVER_TABLE_GUID)) {
            const auto *map = static_cast<const memmap_buffer *>(t.VendorTable);
            EXPECT_FALSE(fake_firmware::is_poison(map->MemoryMapSize) ||
                         fake_firmware::is_poison(map->DescriptorSize) || fake_firmware::is_poison(map->MapKey) ||
                         fake_firmware::is_poison32(map->DescriptorVersion))
                << "the published memory map's header holds a failed read's outputs";
            EXPECT_EQ(map->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
            const uint64_t room = block->size - offsetof(memmap_buffer, MemoryMap);
            EXPECT_FALSE(holds_poison(map->MemoryMap, std::min<uint64_t>(map->MemoryMapSize, room)))
                << "the published memory map's descriptors hold a failed read's outputs";
        } else {
            EXPECT_FALSE(holds_poison(t.VendorTable, block->size))
                << "table " << guid << " holds a failed call's outputs";
        }
    }
}

// refuse_exit: every ExitBootServices fails as well, so that what a boot
// that survived the failures holds is checked after a refusal too.
outcome boot(scenario s, const std::vector<injection> &failures, bool refuse_exit = false)
{
    reset_stub_state();
    fake_firmware::options opts;
    opts.arena_bytes = 32ull << 20;
    opts.record_callers = true;
    fake_firmware fw(opts);
    platform p(fw, s);

    for (const injection &f : failures)
        fw.fail_at(f.index, f.status);
    if (refuse_exit)
        fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
    std::vector<std::pair<std::string, EFI_STATUS>> failed;
    if (refuse_exit)
        failed.emplace_back("ExitBootServices", EFI_DEVICE_ERROR);

    // Baseline: what the platform itself holds before the boot.
    std::set<uint64_t> pool_before;
    for (const auto &b : fw.outstanding_pool())
        pool_before.insert(as_address(b.address));
    ranges pages_before = page_ranges(fw);
    std::set<std::string> tables_before;
    std::set<uint64_t> table_pointers_before;
    for (const auto &t : fw.tables()) {
        tables_before.insert(to_string(t.VendorGuid));
        table_pointers_before.insert(as_address(t.VendorTable));
    }

    outcome o;
    const arch_host::jump j = arch_host::run_until_jump([&] { o.status = efi_app_entry(p.image, fw.system_table()); });
    o.entered = j.happened;
    o.calls = fw.calls();

    // Each injection hit the call it was meant for: the clean run's service
    // at that position, answered with the injected status.
    bool aimed = true;
    for (const injection &f : failures) {
        if (f.index >= o.calls.size())
            continue; // reported by the caller
        const call &c = o.calls[f.index];
        EXPECT_EQ(c.service, f.service) << "call " << f.index << " is not the call that was meant to fail";
        EXPECT_EQ(c.status, f.status) << "call " << f.index << " (" << c.service
                                      << ") did not return the injected status";
        aimed &= c.service == f.service && c.status == f.status;
        failed.emplace_back(c.service, f.status);
    }
    if (!aimed)
        return o;

    // What the boot gave back of the platform's own blocks is the platform's
    // no more: its address may be handed out again.
    for (const call &c : o.calls) {
        if (c.status != EFI_SUCCESS)
            continue;
        if (c.service == "FreePool") {
            pool_before.erase(c.args[0]);
            table_pointers_before.erase(c.args[0]);
        } else if (c.service == "FreePages") {
            remove_range(pages_before, c.args[0], c.args[0] + c.args[1] * EFI_PAGE_SIZE);
        }
    }

    auto failed_call = [&](const std::string &service, const std::function<bool(const call &)> &pred) {
        for (const injection &f : failures)
            if (f.index < o.calls.size() && o.calls[f.index].service == service && pred(o.calls[f.index]))
                return true;
        return false;
    };
    const size_t failed_closes = size_t(std::count_if(failures.begin(), failures.end(), [&](const injection &f) {
        return f.index < o.calls.size() && o.calls[f.index].service == "File.Close";
    }));
    const bool close_event_failed = failed_call("CloseEvent", [](const call &) { return true; });

    // A table the boot installed points at a live pool block, never at
    // memory given back (the fake firmware refuses to free such memory).
    for (const auto &t : fw.tables())
        if (!table_pointers_before.count(as_address(t.VendorTable)))
            EXPECT_TRUE(fw.pool_info(t.VendorTable).has_value())
                << "table " << to_string(t.VendorGuid) << " points at memory that is no pool block";
    expect_no_poison_published(fw, table_pointers_before);
    EXPECT_LE(p.open_files(), failed_closes) << "files left open";
    EXPECT_LE(fw.open_events(), close_event_failed ? 1u : 0u) << "events left open";

    if (o.entered) {
        EXPECT_TRUE(fw.exited());
        return o;
    }

    // Refused: first, no failure inside a best-effort step may end the boot.
    EXPECT_FALSE(fw.exited());
    if (!refuse_exit) {
        const best_effort_step *fatal_step = nullptr;
        bool all_survivable = !failures.empty();
        for (const injection &f : failures) {
            const call &c = o.calls[f.index];
            const best_effort_step *step = step_of(c);
            if (step)
                fatal_step = step;
            all_survivable &= step != nullptr || never_fatal(c.service);
        }
        EXPECT_FALSE(all_survivable) << "a failure in the " << (fatal_step ? fatal_step->step : "release or message")
                                     << " step ended the boot with 0x" << std::hex << o.status;
    }
    EXPECT_TRUE(allowed_status(o.status, failed)) << "returned 0x" << std::hex << o.status;
    // Every refusal says why, except a failed workspace reservation (the
    // run's first AllocatePages) and a message whose own output failed.
    const size_t first_pages = size_t(std::find_if(o.calls.begin(), o.calls.end(),
                                                   [](const call &c) { return c.service == "AllocatePages"; }) -
                                      o.calls.begin());
    const bool silent = failed_call("OutputString", [](const call &) { return true; }) ||
                        std::any_of(failures.begin(), failures.end(),
                                    [&](const injection &f) { return f.index == first_pages; });
    if (!silent)
        EXPECT_NE(fw.output().find("EFI stub: ERROR: "), std::string::npos) << "refused without a message";

    const bool exit_attempted = std::any_of(o.calls.begin(), o.calls.end(),
                                            [](const call &c) { return c.service == "ExitBootServices"; });
    auto removal_failed = [&](const EFI_GUID &guid) {
        return failed_call("InstallConfigurationTable",
                           [&](const call &c) { return c.args[1] == 0 && c.guid && efi_guid_equal(*c.guid, guid); });
    };
    const bool memmap_kept = exit_attempted || removal_failed(MEMMAP_HANDOVER_TABLE_GUID);
    struct allowed_table {
        const EFI_GUID *guid;
        leftover_kind kind;
        bool allowed;
    };
    const allowed_table allowed_tables[] = {
        {&EVENT_LOG_HANDOVER_TABLE_GUID, left_event_log, true},
        {&TAVRO_EFI_INITRD_MEDIA_GUID, left_initrd, true},
        {&SEED_HANDOVER_TABLE_GUID, left_seed, true},
        {&MEMRESERVE_CONFIG_TABLE_GUID, left_memreserve, true},
        {&MEMMAP_HANDOVER_TABLE_GUID, exit_attempted ? left_memmap : left_memmap_unremoved, memmap_kept},
        {&DISPLAY_INFO_TABLE_GUID, left_display_unremoved, removal_failed(DISPLAY_INFO_TABLE_GUID)},
    };
    std::set<uint64_t> explained_pool;
    const initrd_table *initrd = nullptr;
    for (const auto &t : fw.tables()) {
        const std::string guid = to_string(t.VendorGuid);
        bool ok = tables_before.count(guid) != 0 && !efi_guid_equal(t.VendorGuid, SEED_HANDOVER_TABLE_GUID);
        for (const allowed_table &a : allowed_tables) {
            if (!efi_guid_equal(t.VendorGuid, *a.guid))
                continue;
            if (efi_guid_equal(t.VendorGuid, SEED_HANDOVER_TABLE_GUID) &&
                pool_before.count(as_address(t.VendorTable))) {
                ok = true; // the earlier loader's table, untouched
                continue;
            }
            ok = a.allowed;
            if (a.allowed)
                o.leftovers[a.kind]++;
        }
        EXPECT_TRUE(ok) << "table " << guid << " left installed";
        EXPECT_FALSE(fake_firmware::is_poison(t.VendorTable)) << "table " << guid << " is poison";
        explained_pool.insert(as_address(t.VendorTable));
        if (efi_guid_equal(t.VendorGuid, TAVRO_EFI_INITRD_MEDIA_GUID))
            initrd = static_cast<const initrd_table *>(t.VendorTable);
    }

    for (const auto &b : fw.outstanding_pool()) {
        const uint64_t a = as_address(b.address);
        if (pool_before.count(a) || explained_pool.count(a))
            continue;
        if (failed_call("FreePool", [&](const call &c) { return c.args[0] == a; })) {
            o.leftovers[left_failed_free_pool]++;
            continue;
        }
        if (failed_call("InstallConfigurationTable", [&](const call &c) {
                return c.args[1] == a && c.guid && efi_guid_equal(*c.guid, MEMRESERVE_CONFIG_TABLE_GUID);
            })) {
            o.leftovers[left_memreserve_head]++;
            continue;
        }
        ADD_FAILURE() << "pool block of " << b.size << " bytes, type " << b.type << " left behind";
    }

    // Pages: what the boot holds beyond the platform's own, less exactly the
    // ranges that may outlive a refusal (the published initrd's pages, as
    // the loader allocated them, and each range whose free failed).
    // Neighbouring allocations are never excused with them.
    ranges left = page_ranges(fw);
    for (const auto &[a, b] : pages_before)
        remove_range(left, a, b);
    auto excuse = [&](uint64_t start, uint64_t end, leftover_kind kind) {
        ranges held = left;
        remove_range(left, start, end);
        if (held != left)
            o.leftovers[kind]++;
    };
    if (initrd) {
        uint64_t size = 0;
        EXPECT_TRUE(efi_round_to_granule(initrd->load_size, &size));
        excuse(initrd->load_address, initrd->load_address + size, left_initrd_pages);
    }
    for (const injection &f : failures) {
        const call &c = o.calls[f.index];
        if (c.service == "FreePages")
            excuse(c.args[0], c.args[0] + c.args[1] * EFI_PAGE_SIZE, left_failed_free_pages);
    }
    for (const auto &[a, b] : left)
        ADD_FAILURE() << (b - a) / EFI_PAGE_SIZE << " pages at 0x" << std::hex << a << " left behind";
    return o;
}

// Calls of a run that the clean run does not have: the k-th call of a kind
// (service, GUID, text) beyond the clean run's count of that kind.
std::vector<size_t> calls_caused_by_failure(const std::vector<call> &clean, const std::vector<call> &run, size_t after)
{
    auto kind = [](const call &c) {
        return c.service + "|" + (c.guid ? to_string(*c.guid) : "") + "|" + to_utf8(c.text);
    };
    std::map<std::string, size_t> clean_count, seen;
    for (const call &c : clean)
        clean_count[kind(c)]++;
    std::vector<size_t> extra;
    for (size_t i = 0; i < run.size(); i++) {
        const std::string k = kind(run[i]);
        if (++seen[k] > clean_count[k] && i > after && sweepable(run[i]))
            extra.push_back(i);
    }
    return extra;
}

struct BootFaultSweep : ::testing::TestWithParam<scenario> {
    static void SetUpTestSuite()
    {
        std::vector<uint8_t> kernel(kernel_bytes);
        for (size_t i = 0; i < kernel.size(); i++)
            kernel[i] = uint8_t(i * 7 + (i >> 9));
        host_payload_set(host_payload_compress(kernel), kernel_bytes, code_bytes);
    }
};

std::string describe(const std::vector<injection> &failures)
{
    std::string d;
    for (const injection &f : failures) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%scall %zu (%s) fails with 0x%llx", d.empty() ? "" : ", ", f.index,
                      f.service.c_str(),
                      static_cast<unsigned long long>(f.status));
        d += buf;
    }
    return d;
}

TEST_P(BootFaultSweep, EveryFailedCallEndsInTheKernelOrInAnAllowedRefusal)
{
    const scenario s = GetParam();
    const outcome clean = boot(s, {});
    ASSERT_TRUE(clean.entered) << "the clean boot returned 0x" << std::hex << clean.status;
    ASSERT_FALSE(HasFailure());

    // The platform reaches every service and protocol member the stub uses.
    std::set<std::string> used;
    for (const call &c : clean.calls)
        used.insert(c.service);
    std::vector<std::string> expected = {
        "HandleProtocol", "LocateProtocol", "LocateHandleBuffer", "LocateDevicePath", "AllocatePages", "FreePages",
        "AllocatePool", "FreePool", "GetMemoryMap", "InstallConfigurationTable", "DisconnectController",
        "ExitBootServices", "GetVariable", "SetVariable", "SetVirtualAddressMap", "RNG.GetRNG",
        "TCG2.GetEventLog", "TCG2.HashLogExtendEvent", "MemoryAttribute.GetMemoryAttributes",
        "MemoryAttribute.SetMemoryAttributes", "MemoryAttribute.ClearMemoryAttributes", "GOP.QueryMode",
        "SMBIOS.GetNext", "PciIo.GetLocation", "PciIo.Pci.Read", "PciIo.Pci.Write", "CopyMem", "SetMem"};
    if (s == scenario::load_file2) {
        expected.insert(expected.end(), {"LoadFile2.LoadFile", "GOP.SetMode"});
    } else {
        expected.insert(expected.end(),
                        {"DevicePathFromText.ConvertTextToDevicePath", "FileSystem.OpenVolume", "File.Open",
                         "File.GetInfo", "File.Read", "File.Close", "CreateEvent", "SetTimer", "WaitForEvent",
                         "ReadKeyStroke", "CloseEvent", "OutputString"});
    }
    for (const std::string &e : expected)
        EXPECT_TRUE(used.count(e)) << e << " is never called in the clean boot";

    // Calls are told apart by the stub functions on their stacks: the walk
    // reaches the entry point from every call, and every best-effort step
    // is a function of its own that the clean boot runs.
    for (const call &c : clean.calls)
        ASSERT_TRUE(fake_callers::called_from(c.callers, "efi_app_entry"))
            << c.service << " seems not to be called from the entry point: the stack walk is broken";
    for (const best_effort_step &step : best_effort_steps) {
        ASSERT_TRUE(fake_callers::has_function(step.function)) << "no function " << step.function;
        if (step.only_after_a_failure)
            continue;
        EXPECT_TRUE(std::any_of(clean.calls.begin(), clean.calls.end(),
                                [&](const call &c) { return fake_callers::called_from(c.callers, step.function); }))
            << "the " << step.step << " step (" << step.function << ") makes no firmware call in the clean boot";
    }

    std::vector<size_t> swept;
    for (size_t i = 0; i < clean.calls.size(); i++)
        if (sweepable(clean.calls[i]))
            swept.push_back(i);

    size_t cases = 0, entered = 0, refused = 0;
    unsigned leftovers[left_kinds] = {};
    auto run = [&](const std::vector<injection> &failures, bool refuse_exit = false) {
        SCOPED_TRACE(describe(failures) + (refuse_exit ? ", every ExitBootServices fails" : ""));
        outcome o = boot(s, failures, refuse_exit);
        cases++;
        (o.entered ? entered : refused)++;
        for (int k = 0; k < left_kinds; k++)
            leftovers[k] += o.leftovers[k];
        for (const injection &f : failures)
            EXPECT_LT(f.index, o.calls.size()) << "the boot ended before the call to fail";
        return o;
    };

    for (size_t i : swept) {
        const std::string &service = clean.calls[i].service;
        const EFI_STATUS typical = typical_status(service);
        const outcome first = run({{i, typical, service}});
        if (typical != EFI_DEVICE_ERROR)
            run({{i, EFI_DEVICE_ERROR, service}});
        // A boot that survived the failure: what it holds must still be
        // given back when the exit is refused.
        if (first.entered && std::any_of(first.calls.begin() + i, first.calls.end(),
                                         [](const call &c) { return c.service == "ExitBootServices"; }))
            run({{i, typical, service}}, true);
        // Calls that exist only because call i failed.
        for (size_t j : calls_caused_by_failure(clean.calls, first.calls, i)) {
            const std::string &then = first.calls[j].service;
            run({{i, typical, service}, {j, typical_status(then), then}});
        }
    }

    std::string left;
    for (int k = 0; k < left_kinds; k++) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "%s%s %u", left.empty() ? "" : ", ", leftover_names[k], leftovers[k]);
        left += buf;
    }
    std::printf("fault sweep %s: %zu calls, %zu cases, %zu entered, %zu refused; allowed leftovers: %s\n",
                name_of(s), swept.size(), cases, entered, refused, left.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BootFaultSweep, ::testing::Values(scenario::load_file2, scenario::option_files),
                         [](const auto &info) { return std::string(name_of(info.param)); });

} // namespace
