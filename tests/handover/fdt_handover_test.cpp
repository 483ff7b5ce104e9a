// The device-tree handover on the fake firmware: the tree the kernel
// receives, the source it is made from, the seed, the runtime map, the
// jump, and every way the handover can fail before the kernel is entered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libfdt.h"

#include "efi/rng.h"
#include "entry/options.h"
#include "firmware/memmap.h"
#include "handover/fdt_handover.h"
#include "handover/option_files.h"
#include "testing/arch/arch_host.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "tests/handover/fake_files.h"

namespace {

// Passed to the handover as the kernel's entry address. The tests compare it with the recorded
// jump.entry and read nothing at this address.
constexpr UINT64 image_base = 0x48000000;
// The working tree's size in 4 KiB pages: 2 MiB gives 512. The tests recognise the working tree by
// this page count, both among live allocations and in FreePages calls.
constexpr UINT64 tree_pages = fdt_working_tree_bytes / 4096;
// None of the eight bytes is zero, so a wiped buffer differs from a drawn seed in each position.
constexpr UINT8 seed_pattern[8] = {0x5e, 0xed, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};

// An RNG whose draws the test sees.
struct test_rng {
    // Must stay the first member: test_get_rng casts the protocol pointer it receives straight
    // back to test_rng.
    EFI_RNG_PROTOCOL protocol;
    EFI_STATUS answer = EFI_SUCCESS;
    // Holds the caller's buffer pointer and the requested length, not a copy of the bytes. The
    // pointer leads into the handover's own storage, so the seed tests follow it from a hook that
    // runs while the handover is still active.
    std::vector<std::pair<UINT8 *, UINTN>> draws;
};

// Fills the whole request by repeating seed_pattern, whatever the algorithm asked for, and then
// returns the configured answer. The draw is recorded first, so failed draws are counted too.
EFI_STATUS EFIAPI test_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                               UINT8 *value)
{
    auto *rng = reinterpret_cast<test_rng *>(self);
    rng->draws.emplace_back(value, length);
    // Bytes land even when the draw fails, as firmware may leave them.
    for (UINTN i = 0; i < length; i++)
        value[i] = seed_pattern[i % 8];
    return rng->answer;
}

// A source tree: optional memory reservations, a /chosen with given
// properties, and a node of its own.
struct tree_spec {
    // Address and size of each memory reservation, written to the tree's reservation block in this
    // order.
    std::vector<std::pair<uint64_t, uint64_t>> reservations;
    // Values are stored with their terminating NUL, so "abc" becomes a 4-byte property and "" a
    // 1-byte one. The width tests depend on this.
    std::vector<std::pair<std::string, std::string>> chosen; // string properties
    bool with_chosen = true;
    // Sets how large the tree becomes, so that a test can aim just below or beyond the working
    // tree's size. Zero leaves the property out.
    size_t filler_bytes = 0; // one big property on the root
};

// Builds the tree with libfdt's sequential writer, which accepts calls in one order: create,
// reservations, end of reservations, then nodes with their properties ahead of their subnodes,
// then finish. Each step is an EXPECT, so a wrong order shows as a failure here and not later as a
// strange tree.
std::vector<uint8_t> make_tree(const tree_spec &spec)
{
    // The filler gets its own bytes, and 64 KiB on top hold the header, the small nodes and the
    // strings.
    std::vector<uint8_t> buf(spec.filler_bytes + 0x10000);
    void *t = buf.data();
    EXPECT_EQ(fdt_create(t, static_cast<int>(buf.size())), 0);
    for (auto [addr, size] : spec.reservations)
        EXPECT_EQ(fdt_add_reservemap_entry(t, addr, size), 0);
    // Needed even with no reservations: it writes the terminating entry, and the writer accepts no
    // node before it.
    EXPECT_EQ(fdt_finish_reservemap(t), 0);
    EXPECT_EQ(fdt_begin_node(t, ""), 0);
    // Deliberately unlike a generated tree, which has 2 here and also a "#size-cells". With
    // "model" below, this tells a test which source the kernel's tree was made from.
    EXPECT_EQ(fdt_property_u32(t, "#address-cells", 1), 0);
    EXPECT_EQ(fdt_property_string(t, "model", "test board"), 0);
    if (spec.filler_bytes != 0) {
        std::vector<uint8_t> filler(spec.filler_bytes, 0x77);
        EXPECT_EQ(fdt_property(t, "filler", filler.data(), static_cast<int>(filler.size())), 0);
    }
    EXPECT_EQ(fdt_begin_node(t, "memory@40000000"), 0);
    EXPECT_EQ(fdt_property_string(t, "device_type", "memory"), 0);
    EXPECT_EQ(fdt_end_node(t), 0);
    if (spec.with_chosen) {
        EXPECT_EQ(fdt_begin_node(t, "chosen"), 0);
        for (const auto &[name, value] : spec.chosen)
            EXPECT_EQ(fdt_property_string(t, name.c_str(), value.c_str()), 0);
        EXPECT_EQ(fdt_end_node(t), 0);
    }
    EXPECT_EQ(fdt_end_node(t), 0);
    EXPECT_EQ(fdt_finish(t), 0);
    // fdt_finish has set the total size to what was really used. Cutting the buffer to it makes
    // source.size() equal the header's size, which the size check of efi_find_firmware_fdt and the
    // truncated-file case need.
    buf.resize(fdt_totalsize(t));
    return buf;
}

// Gives nullopt for a missing node as well as for a missing property, while a property of zero
// length gives an empty vector. The bytes are copied, so the result does not depend on the tree
// afterwards.
std::optional<std::vector<uint8_t>> prop(const void *tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree, path);
    if (node < 0)
        return std::nullopt;
    int len = 0;
    const void *p = fdt_getprop(tree, node, name, &len);
    if (p == nullptr)
        return std::nullopt;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + len);
}

// Reads device-tree bytes as a big-endian number: {0, 0, 1, 2} becomes 0x102. The width is lost,
// since four and eight bytes can give the same number, so tests check size() separately. Beyond
// eight bytes the leading ones are shifted out.
uint64_t be(const std::vector<uint8_t> &v)
{
    uint64_t x = 0;
    for (uint8_t b : v)
        x = x << 8 | b;
    return x;
}

// The result is sorted, so expectations do not depend on the order in which properties were added.
// A missing node gives an empty list, because the first property lookup then returns a negative
// offset.
std::vector<std::string> prop_names(const void *tree, const char *path)
{
    std::vector<std::string> names;
    int node = fdt_path_offset(tree, path);
    int off;
    fdt_for_each_property_offset(off, tree, node)
    {
        const char *name = nullptr;
        fdt_getprop_by_offset(tree, off, &name, nullptr);
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The last line printed in each failure the tests provoke, after the message that tells the cause.
const std::string final_message = "ERROR: Failed to update FDT and exit boot services";

// Shared fixture. The members are initialised in the order they are declared, and the later ones
// use the earlier: loaded needs image, and rng_handle needs a finished rng. Reordering them would
// hand the firmware uninitialised values.
struct HandoverTest : FirmwareTest {
    EFI_HANDLE image = fw.add_loaded_image(u"");
    EFI_LOADED_IMAGE_PROTOCOL *loaded = fw.loaded_image(image);
    // The inner braces fill the protocol, with no GetInfo and test_get_rng as GetRNG. The answer
    // stays EFI_SUCCESS until a test changes it.
    test_rng rng{{nullptr, test_get_rng}};
    EFI_STATUS status = 0;
    arch_host::jump jump;
    // The firmware is given a pointer into rng, which therefore has to stay in place as long as
    // the protocol is installed.
    EFI_HANDLE rng_handle = fw.install_protocol(nullptr, &rng.protocol);

    // Runs the handover up to the jump or its return. A handover that enters the kernel does not
    // come back, so status then keeps the EFI_SUCCESS set here; another value means that it
    // returned. The command line passed here is separate from the load options in loaded, from
    // which the names of "dtb=" files are taken.
    void run(const char *cmdline = "console=ttyAMA0 root=/dev/vda")
    {
        status = EFI_SUCCESS;
        jump = arch_host::run_until_jump(
            [&] { status = efi_handover_via_fdt(image, loaded, image_base, cmdline); });
    }

    // The kernel gets the tree's address in x0. It means something only after a jump, so the tests
    // assert jump.happened before using it.
    void *tree() const { return reinterpret_cast<void *>(jump.x0); }
    // Null as long as the handover has not installed its memory-map table, or has removed it
    // again.
    memmap_buffer *final_map() const
    {
        return static_cast<memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
    }

    // The console's lines, "EFI stub: " and CR LF taken off.
    std::vector<std::string> messages() const
    {
        // Splits the output at CR LF. "EFI stub: A\r\nB" gives "A" and "B": a line without the
        // prefix is kept as it is, and so is a last line without an end.
        std::vector<std::string> lines;
        const std::string &out = fw.output();
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find("\r\n", pos);
            std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // The prefix is 10 characters long. rfind with position 0 matches at the start of the
            // line alone, so the same text further on is left in.
            if (line.rfind("EFI stub: ", 0) == 0)
                line = line.substr(10);
            lines.push_back(line);
            // Without this break, npos + 2 would wrap round to 1 and the loop would read the same
            // text again without end.
            if (end == std::string::npos)
                break;
            pos = end + 2;
        }
        return lines;
    }

    // Every service called from the final map's pool block on: the callback
    // allocates, frees and prints nothing, and after the exit only the
    // runtime map is touched.
    std::vector<std::string> from_final_snapshot() const
    {
        std::vector<std::string> all = fw.sequence();
        // Searches backwards for the last AllocatePool. base() of a reverse iterator points one
        // past its element, so std::prev returns to the call itself and the tail includes it. If
        // there was no such call, the whole sequence is returned.
        auto last = std::find(all.rbegin(), all.rend(), "AllocatePool");
        return std::vector<std::string>(last == all.rend() ? all.begin() : std::prev(last.base()), all.end());
    }

    // Finds the live working tree by its page count while the handover is still running, when no
    // jump has given its address yet. Returns null when no block has that size.
    const fake_firmware::page_block *tree_block() const
    {
        // Static, so the returned pointer stays valid after the loop. The next call overwrites
        // what it points to.
        static fake_firmware::page_block found;
        for (const auto &b : fw.outstanding_pages())
            if (b.pages == tree_pages) {
                found = b;
                return &found;
            }
        return nullptr;
    }

    // Steps by the map's own DescriptorSize, which firmware may make larger than the structure.
    // With a step of 48 and a map of 96 bytes, descriptors are read at 0 and 48. An incomplete one
    // at the end is left out. DescriptorSize must not be zero, or the loop does not advance.
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(const memmap_buffer *map) const
    {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        for (UINT64 off = 0; off + map->DescriptorSize <= map->MemoryMapSize; off += map->DescriptorSize) {
            EFI_MEMORY_DESCRIPTOR d;
            std::memcpy(&d, map->MemoryMap + off, sizeof(d));
            out.push_back(d);
        }
        return out;
    }
};

// ---- the tree the kernel receives ------------------------------------------

TEST_F(HandoverTest, AGeneratedTreeReachesTheKernelWithChosenFilled)
{
    // Information messages have level 6 and are hidden at the default threshold. Raising it makes
    // the choice of source and the exit visible in messages().
    log_threshold = 10;
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(jump.entry, image_base);
    EXPECT_TRUE(fw.exited());

    void *t = tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    // The tree has to start on a 64 KiB boundary.
    EXPECT_EQ(jump.x0 % 0x10000, 0u);
    // Packed: the strings block ends the tree, no free space is handed on.
    EXPECT_EQ(fdt_totalsize(t), fdt_off_dt_strings(t) + fdt_size_dt_strings(t));
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);

    // Nothing but the root's cells and /chosen.
    EXPECT_EQ(prop_names(t, "/"), (std::vector<std::string>{"#address-cells", "#size-cells"}));
    EXPECT_EQ(be(*prop(t, "/", "#address-cells")), 2u);
    EXPECT_EQ(prop(t, "/", "#address-cells")->size(), 4u);
    EXPECT_EQ(be(*prop(t, "/", "#size-cells")), 2u);
    // Together with the next check this proves that the root has exactly one child: the first
    // subnode is /chosen, and asking for the one after it fails.
    EXPECT_EQ(fdt_first_subnode(t, 0), fdt_path_offset(t, "/chosen"));
    EXPECT_LT(fdt_next_subnode(t, fdt_first_subnode(t, 0)), 0);

    const std::string cmdline = "console=ttyAMA0 root=/dev/vda";
    auto bootargs = prop(t, "/chosen", "bootargs");
    ASSERT_TRUE(bootargs);
    // The range runs one past the text, so the terminating NUL must be part of the property.
    EXPECT_EQ(*bootargs, std::vector<uint8_t>(cmdline.c_str(), cmdline.c_str() + cmdline.size() + 1));

    auto st = prop(t, "/chosen", "tavro,uefi-system-table");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size(), 8u);
    EXPECT_EQ(be(*st), reinterpret_cast<uint64_t>(fw.system_table()));

    // The memory-map properties describe the installed final map.
    memmap_buffer *map = final_map();
    ASSERT_NE(map, nullptr);
    auto start = prop(t, "/chosen", "tavro,uefi-mmap-start");
    auto size = prop(t, "/chosen", "tavro,uefi-mmap-size");
    auto dsize = prop(t, "/chosen", "tavro,uefi-mmap-desc-size");
    auto dver = prop(t, "/chosen", "tavro,uefi-mmap-desc-ver");
    ASSERT_TRUE(start && size && dsize && dver);
    EXPECT_EQ(start->size(), 8u);
    EXPECT_EQ(size->size(), 4u);
    EXPECT_EQ(dsize->size(), 4u);
    EXPECT_EQ(dver->size(), 4u);
    // The descriptors begin after 40 bytes of header fields in memmap_buffer. The property has to
    // give their address, not that of the buffer, or the kernel would read header fields as
    // descriptors.
    EXPECT_EQ(be(*start), reinterpret_cast<uint64_t>(map) + 40);
    EXPECT_EQ(be(*size), map->MemoryMapSize);
    EXPECT_EQ(be(*dsize), map->DescriptorSize);
    EXPECT_EQ(be(*dver), map->DescriptorVersion);

    auto seed = prop(t, "/chosen", "kaslr-seed");
    ASSERT_TRUE(seed);
    EXPECT_EQ(*seed, std::vector<uint8_t>(seed_pattern, seed_pattern + 8));
    ASSERT_EQ(rng.draws.size(), 1u);
    // A single request for the full eight bytes, not several smaller ones.
    EXPECT_EQ(rng.draws[0].second, 8u);

    std::vector<std::string> want = {"Generating empty DTB", "Exiting boot services..."};
    EXPECT_EQ(messages(), want);
    // The order matters: allocating pool or installing a table can change the memory map, so both
    // come before GetMemoryMap. ExitBootServices then follows directly, while the map key is still
    // current.
    std::vector<std::string> tail = {"AllocatePool", "InstallConfigurationTable", "GetMemoryMap",
                                     "ExitBootServices", "SetVirtualAddressMap"};
    EXPECT_EQ(from_final_snapshot(), tail);

    // What the kernel owns now: the tree's pages, the runtime buffer and
    // the final map, nothing else.
    auto pages = fw.outstanding_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, jump.x0);
    EXPECT_EQ(pages[0].pages, tree_pages);
    EXPECT_EQ(pages[0].type, EfiLoaderData);
    // One block is the runtime buffer, which SetVirtualAddressMap was given, and the other the
    // final map. Both have to outlive the exit.
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 2u);
}

TEST_F(HandoverTest, TheFirmwareTreeIsCopiedWithoutItsReservations)
{
    log_threshold = 10;
    // Three reservations of different sizes and a "stdout-path" in /chosen: the first have to
    // disappear from the copy, the second has to survive it.
    std::vector<uint8_t> source = make_tree(
        {{{0x80000000, 0x1000}, {0x90000000, 0x200000}, {0xa0000000, 0x10}}, {{"stdout-path", "serial0"}}});
    // Taken before the run, to show afterwards that the handover wrote to its copy and not to the
    // firmware's tree.
    const std::vector<uint8_t> pristine = source;
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());

    run();
    ASSERT_TRUE(jump.happened);
    void *t = tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);
    // The source's own content is kept, and it is not changed itself.
    EXPECT_EQ(be(*prop(t, "/", "#address-cells")), 1u);
    EXPECT_FALSE(prop(t, "/", "#size-cells"));
    EXPECT_TRUE(prop(t, "/memory@40000000", "device_type"));
    EXPECT_TRUE(prop(t, "/chosen", "stdout-path"));
    EXPECT_TRUE(prop(t, "/chosen", "tavro,uefi-mmap-start"));
    EXPECT_EQ(source, pristine);
    EXPECT_NE(jump.x0, reinterpret_cast<uint64_t>(source.data()));
    EXPECT_EQ(fdt_totalsize(t), fdt_off_dt_strings(t) + fdt_size_dt_strings(t));

    std::vector<std::string> want = {"Using DTB from configuration table", "Exiting boot services..."};
    EXPECT_EQ(messages(), want);
}

TEST_F(HandoverTest, ASourceWithoutChosenGetsOne)
{
    tree_spec spec;
    // The properties can be found below only if the handover adds the node itself, as this source
    // offers none to fill.
    spec.with_chosen = false;
    std::vector<uint8_t> source = make_tree(spec);
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_TRUE(prop(tree(), "/chosen", "bootargs"));
    EXPECT_TRUE(prop(tree(), "/chosen", "tavro,uefi-system-table"));
}

// What the source already has in /chosen: kept unless the handover writes it.
struct chosen_case {
    const char *name;
    const char *cmdline;
    bool no_kaslr;
    const char *bootargs;        // expected, NULL when absent
    const char *kaslr_seed;      // expected as text, NULL for the drawn bytes
};

struct ChosenTest : HandoverTest, ::testing::WithParamInterface<chosen_case> {};

TEST_P(ChosenTest, WrittenPropertiesReplaceTheSourceOnesAndOthersStay)
{
    const chosen_case &c = GetParam();
    std::vector<uint8_t> source =
        make_tree({{}, {{"bootargs", "from firmware"}, {"kaslr-seed", "old seed"}}});
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());
    // The flag is set by hand, beside the command-line text, and it decides whether a seed is
    // drawn.
    opt_no_kaslr = c.no_kaslr;
    run(c.cmdline);
    ASSERT_TRUE(jump.happened);

    auto bootargs = prop(tree(), "/chosen", "bootargs");
    ASSERT_TRUE(bootargs);
    EXPECT_STREQ(reinterpret_cast<const char *>(bootargs->data()), c.bootargs);
    // The size shows that the old value was replaced and not just overwritten at its start: "from
    // firmware" takes 14 bytes with its NUL, "quiet" takes 6.
    EXPECT_EQ(bootargs->size(), strlen(c.bootargs) + 1);

    auto seed = prop(tree(), "/chosen", "kaslr-seed");
    ASSERT_TRUE(seed);
    // With the seed switched off, the source's "old seed" must be left as it was. Otherwise the
    // drawn bytes must have taken its place.
    if (c.kaslr_seed != nullptr)
        EXPECT_STREQ(reinterpret_cast<const char *>(seed->data()), c.kaslr_seed);
    else
        EXPECT_EQ(*seed, std::vector<uint8_t>(seed_pattern, seed_pattern + 8));
    EXPECT_EQ(rng.draws.empty(), c.no_kaslr);
}

// The three rows separate the two rules. An empty command line keeps the firmware's bootargs while
// the seed is still replaced; "quiet" replaces both; and with the seed switched off, bootargs are
// replaced while "old seed" stays.
INSTANTIATE_TEST_SUITE_P(Cases, ChosenTest,
                         ::testing::Values(chosen_case{"EmptyCommandLine", "", false, "from firmware", nullptr},
                                           chosen_case{"CommandLine", "quiet", false, "quiet", nullptr},
                                           chosen_case{"NoKaslr", "nokaslr", true, "nokaslr", "old seed"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Properties of the stub's own names left in the source, of other widths:
// replaced, so that the in-place fill before the exit finds its widths.
TEST_F(HandoverTest, StaleStubPropertiesInTheSourceAreReplacedWithTheirWidths)
{
    // With their NULs the old values take 2, 4, 20, 1 and 8 bytes, where 8, 8, 4, 4 and 4 are
    // wanted. Some properties therefore have to grow and others to shrink.
    std::vector<uint8_t> source = make_tree({{},
                                             {{"tavro,uefi-system-table", "x"},
                                              {"tavro,uefi-mmap-start", "abc"},
                                              {"tavro,uefi-mmap-size", "a much longer value"},
                                              {"tavro,uefi-mmap-desc-size", ""},
                                              {"tavro,uefi-mmap-desc-ver", "1234567"}}});
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());
    run();
    ASSERT_TRUE(jump.happened);
    memmap_buffer *map = final_map();
    ASSERT_NE(map, nullptr);
    struct row {
        const char *name;
        size_t bytes;
        uint64_t value;
    };
    // The values are taken after the jump, from the map that is really installed, so the rows also
    // show that the final fill reached each property.
    const row rows[] = {
        {"tavro,uefi-system-table", 8, reinterpret_cast<uint64_t>(fw.system_table())},
        {"tavro,uefi-mmap-start", 8, reinterpret_cast<uint64_t>(map->MemoryMap)},
        {"tavro,uefi-mmap-size", 4, map->MemoryMapSize},
        {"tavro,uefi-mmap-desc-size", 4, map->DescriptorSize},
        {"tavro,uefi-mmap-desc-ver", 4, map->DescriptorVersion},
    };
    for (const row &r : rows) {
        // Adds the property's name to a failure, which would otherwise point at the same line for
        // each row.
        SCOPED_TRACE(r.name);
        auto p = prop(tree(), "/chosen", r.name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->size(), r.bytes);
        EXPECT_EQ(be(*p), r.value);
    }
}

TEST_F(HandoverTest, AnEmptyCommandLineWritesNoBootargs)
{
    // The generated tree starts without bootargs, so the property is absent here. With a firmware
    // tree, the same empty command line leaves the existing value in place, as ChosenTest shows.
    run("");
    ASSERT_TRUE(jump.happened);
    EXPECT_FALSE(prop(tree(), "/chosen", "bootargs"));
}

// ---- the source of the tree ------------------------------------------------

TEST_F(HandoverTest, AFirmwareTreeWithABadHeaderIsIgnoredForAnEmptyOne)
{
    log_threshold = 10;
    std::vector<uint8_t> source = make_tree({});
    // Turns the first magic byte from 0xd0 into 0x2f, so the header check fails while the rest of
    // the tree stays intact.
    source[0] ^= 0xff; // magic
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());

    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(prop_names(tree(), "/"), (std::vector<std::string>{"#address-cells", "#size-cells"}));
    // "model" comes from make_tree, so its absence shows that nothing was taken over from the
    // rejected tree.
    EXPECT_FALSE(prop(tree(), "/", "model"));
    std::vector<std::string> want = {"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                     "Generating empty DTB", "Exiting boot services..."};
    EXPECT_EQ(messages(), want);
}

TEST_F(HandoverTest, FindFirmwareFdtWritesTheSizeOnlyForAGoodTree)
{
    // An arbitrary mark. It must survive both calls that return null, so a caller cannot rely on
    // the size being set to zero when no tree is found.
    UINT64 bytes = 12345;
    EXPECT_EQ(efi_find_firmware_fdt(&bytes), nullptr);
    EXPECT_EQ(bytes, 12345u);

    std::vector<uint8_t> bad = make_tree({});
    bad[0] = 0;
    fw.install_table(EFI_DTB_TABLE_GUID, bad.data());
    EXPECT_EQ(efi_find_firmware_fdt(&bytes), nullptr);
    EXPECT_EQ(bytes, 12345u);

    std::vector<uint8_t> good = make_tree({});
    fw.install_table(EFI_DTB_TABLE_GUID, good.data());
    // The result is the table's own address, not a copy. The handover therefore has to copy the
    // tree before it changes anything.
    EXPECT_EQ(efi_find_firmware_fdt(&bytes), good.data());
    EXPECT_EQ(bytes, good.size());
}

// "dtb=" files are taken only with Secure Boot off; otherwise a "dtb=" anywhere
// in the command line is refused with an error, and the firmware's tree used.
struct secure_boot_case {
    const char *name;
    // The raw bytes of the variable, not a flag, so that a value of the wrong length can be tried:
    // {1, 0} makes the state undeterminable, which is treated like Secure Boot being on.
    std::vector<uint8_t> secure_boot; // empty: no variable
    const char *cmdline;
    std::vector<std::string> messages;
};

struct SecureBootTest : HandoverTest, ::testing::WithParamInterface<secure_boot_case> {};

TEST_P(SecureBootTest, ADtbOptionCountsOnlyWithSecureBootOff)
{
    const secure_boot_case &c = GetParam();
    // The EFI global variable namespace, to which SecureBoot and SetupMode belong.
    const EFI_GUID global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
    const UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (!c.secure_boot.empty()) {
        fw.set_variable(u"SecureBoot", global, attrs, c.secure_boot);
        // Set along with SecureBoot in each case that has the variable, so the rows differ in the
        // SecureBoot bytes alone.
        fw.set_variable(u"SetupMode", global, attrs, {0});
    }
    std::vector<uint8_t> source = make_tree({});
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());

    run(c.cmdline);
    ASSERT_TRUE(jump.happened);
    // Holds for each row, refused or not: the load options of this fixture are empty, so no file
    // can replace the firmware's tree even where "dtb=" is allowed.
    EXPECT_TRUE(prop(tree(), "/", "model"));
    EXPECT_EQ(messages(), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    States, SecureBootTest,
    ::testing::Values(
        // A plain substring search: any word containing it counts.
        secure_boot_case{"On", {1}, "root=/dev/vda mydtb=board.dtb", {"ERROR: Ignoring DTB from command line."}},
        secure_boot_case{"OnWithoutOption", {1}, "root=/dev/vda", {}},
        secure_boot_case{"Undetermined", {1, 0}, "dtb=board.dtb",
                         {"ERROR: Could not determine UEFI Secure Boot status.",
                          "ERROR: Ignoring DTB from command line."}},
        // No file named: the firmware's tree, and nothing to say.
        secure_boot_case{"Off", {}, "dtb=board.dtb", {}},
        secure_boot_case{"OffByValue", {0}, "dtb=board.dtb", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The state is asked for on every boot, not only when "dtb=" is about, and
// only once the runtime buffer is had.
TEST_F(HandoverTest, SecureBootIsQueriedWithoutADtbOption)
{
    run("root=/dev/vda");
    ASSERT_TRUE(jump.happened);
    const auto &calls = fw.calls();
    auto query = std::find_if(calls.begin(), calls.end(),
                              [](const auto &c) { return c.service == "GetVariable" && c.text == u"SecureBoot"; });
    ASSERT_NE(query, calls.end());
    // Finds the first pool block of loader data, which is the runtime buffer. Had there been none,
    // this would be end(), which is not before the query, and the comparison below would fail as
    // well.
    auto runtime_pool = std::find_if(calls.begin(), calls.end(), [](const auto &c) {
        return c.service == "AllocatePool" && c.args.size() >= 2 && c.args[0] == EfiLoaderData;
    });
    EXPECT_LT(runtime_pool, query);
}

// ---- "dtb=" files ----------------------------------------------------------

// With Secure Boot off (no variable) the files named by "dtb=" on the boot
// volume replace the firmware's tree.
struct DtbFileTest : HandoverTest {
    fake_volume boot{"boot"};
    EFI_HANDLE device = nullptr;
    std::vector<uint8_t> firmware_tree = make_tree({{}, {{"from", "firmware"}}});
    // Has a reservation, so the tests can see that reservations are dropped from a file's tree
    // too.
    std::vector<uint8_t> file_tree = make_tree({{{0x80000000, 0x1000}}, {{"from", "file"}}});

    DtbFileTest()
    {
        // A global pointer that outlasts a test. Clearing it here and in the destructor keeps a
        // value from one test's firmware out of the next.
        devpath_from_text_cache = nullptr;
        // The event list is global as well. Events left by an earlier test would break the check
        // that no file was touched.
        fake_file_events.clear();
        // Must come before options(), which puts this handle into the loaded image as the device
        // its files are looked up on.
        device = boot.install(fw);
        fw.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
        boot.add(u"board.dtb", file_tree);
        options(u"console=ttyAMA0 dtb=board.dtb");
    }
    ~DtbFileTest() override { devpath_from_text_cache = nullptr; }

    // Adds a new loaded image with these options and points loaded at it. The handle in image
    // stays the first one, so run() passes the old handle together with the new protocol.
    void options(const std::u16string &text) { loaded = fw.loaded_image(fw.add_loaded_image(text, device)); }

    std::optional<std::string> from() const
    {
        auto p = prop(tree(), "/chosen", "from");
        if (!p)
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(p->data()));
    }
};

TEST_F(DtbFileTest, TheFilesTreeIsUsedWithoutItsReservationsAndItsPagesStay)
{
    // The lowest threshold that shows information, so the output below has to be complete to the
    // last line.
    log_threshold = 7;
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(from(), "file");
    EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
    EXPECT_TRUE(prop(tree(), "/chosen", "tavro,uefi-mmap-start"));
    EXPECT_EQ(fw.output(), "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n");

    // The file was read below no limit of its own.
    auto allocations = fw.calls("AllocatePages");
    ASSERT_FALSE(allocations.empty());
    // The fourth argument of AllocatePages is the address limit. Twelve hexadecimal F digits are
    // 48 bits set, so the file may be placed anywhere in a 48-bit address space.
    EXPECT_EQ(allocations[0].args[3], 0xFFFFFFFFFFFFull);
    // The kernel keeps the working tree and, beside it, the file's pages.
    UINT64 kept = 0;
    bool file_kept = false;
    for (const auto &b : fw.outstanding_pages()) {
        kept += b.pages;
        // Tries each 64 KiB step of each live block, since the file need not lie at the block's
        // start. The loop condition keeps the comparison inside the block, and addresses in the
        // working tree are skipped because its copy must not pass for the file.
        for (UINT64 a = b.address; a + file_tree.size() <= b.address + b.pages * 4096; a += 0x10000)
            if ((a < jump.x0 || a >= jump.x0 + fdt_working_tree_bytes) &&
                std::memcmp(reinterpret_cast<const void *>(a), file_tree.data(), file_tree.size()) == 0)
                file_kept = true;
    }
    // The file is far smaller than 64 KiB but still takes 16 pages, which is 64 KiB. Any other
    // page left behind would break the sum.
    EXPECT_EQ(kept, tree_pages + 16);
    EXPECT_TRUE(file_kept);
}

TEST_F(DtbFileTest, OfTwoConcatenatedFilesOnlyTheFirstTreeIsUsed)
{
    // Carries its own "from" text, so using the second tree, or merging the two, would show.
    boot.add(u"second.dtb", make_tree({{}, {{"from", "second file"}}}));
    options(u"dtb=board.dtb dtb=second.dtb");
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(from(), "file");
    // Read events end in the requested size, so the comparison covers the beginning of the text
    // alone.
    EXPECT_TRUE(std::any_of(fake_file_events.begin(), fake_file_events.end(),
                            [](const std::string &e) { return e.rfind("read second.dtb", 0) == 0; }))
        << "both files are read";
}

TEST_F(DtbFileTest, WithSecureBootOnNoFileIsOpened)
{
    const EFI_GUID global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
    const UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    fw.set_variable(u"SecureBoot", global, attrs, {1});
    fw.set_variable(u"SetupMode", global, attrs, {0});
    // "dtb=" is given here as well as in the load options, because the refusal message depends on
    // the command-line text.
    run("console=ttyAMA0 dtb=board.dtb");
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(from(), "firmware");
    // An empty list means that not even the volume was opened.
    EXPECT_TRUE(fake_file_events.empty());
    EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Ignoring DTB from command line."});
}

// A failure with a "dtb=" source never falls back to the firmware's tree and
// gives the file's pages back with everything else.
struct dtb_failure_case {
    const char *name;
    // Receives the finished fixture and changes it just before run(), when the file, the firmware
    // table and the options are already in place.
    std::function<void(DtbFileTest &)> arrange;
    std::vector<std::string> messages; // before the final one
    // True when the failure comes at the exit, after the final map was installed. no_leaks() is
    // then told to accept that one block.
    bool map_table_stays;
};

// Makes googletest show the case by name in its messages, instead of its own rendering of a
// structure that holds a std::function.
void PrintTo(const dtb_failure_case &c, std::ostream *os) { *os << c.name; }

// The rows go through the handover in order: reading the file, checking its tree, allocating the
// working tree, the exit. "NoWorkingTree" fails the second AllocatePages, because the first one
// serves the file.
const dtb_failure_case dtb_failure_cases[] = {
    {"Unreadable", [](DtbFileTest &t) { t.boot.files[u"board.dtb"].read_status = EFI_DEVICE_ERROR; },
     {"ERROR: Failed to read file", "ERROR: Failed to load device tree!"}, false},
    {"Missing", [](DtbFileTest &t) { t.boot.files.erase(u"board.dtb"); },
     {"ERROR: Failed to open file: board.dtb", "ERROR: Failed to load device tree!"}, false},
    {"Truncated",
     [](DtbFileTest &t) {
         auto &data = t.boot.files[u"board.dtb"].data;
         // Cuts the file after its header was finished, so the header claims eight bytes more than
         // were read.
         data.resize(data.size() - 8);
     },
     {"ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree."}, false},
    {"BadHeader", [](DtbFileTest &t) { t.boot.files[u"board.dtb"].data[0] ^= 0xff; },
     {"ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."}, false},
    {"NoWorkingTree", [](DtbFileTest &t) { t.fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 2); },
     {"ERROR: Unable to allocate memory for new device tree."}, false},
    {"ExitFails", [](DtbFileTest &t) { t.fw.fail("ExitBootServices", EFI_DEVICE_ERROR); },
     {"ERROR: Exit boot services failed."}, true},
};

struct DtbFailure : DtbFileTest, ::testing::WithParamInterface<dtb_failure_case> {};

TEST_P(DtbFailure, FailsTheBootAndGivesTheFilesPagesBack)
{
    const dtb_failure_case &c = GetParam();
    c.arrange(*this);

    run();

    EXPECT_FALSE(jump.happened);
    // Whatever went wrong, the caller sees EFI_LOAD_ERROR. The cause can be told from the messages
    // alone.
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    std::vector<std::string> want = c.messages;
    want.push_back(final_message);
    EXPECT_EQ(messages(), want);
    EXPECT_TRUE(fw.outstanding_pages().empty());
    EXPECT_TRUE(fw.no_leaks(c.map_table_stays));
    EXPECT_EQ(fw.table(MEMMAP_HANDOVER_TABLE_GUID) != nullptr, c.map_table_stays);
}

INSTANTIATE_TEST_SUITE_P(Paths, DtbFailure, ::testing::ValuesIn(dtb_failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the seed --------------------------------------------------------------

struct seed_case {
    const char *name;
    bool no_kaslr;
    bool rng_present;
    EFI_STATUS answer;
    // True in the single row where a draw is both made and successful.
    bool seed_written;
};

struct SeedTest : HandoverTest, ::testing::WithParamInterface<seed_case> {};

TEST_P(SeedTest, TheSeedIsWrittenOnlyWhenDrawnAndItsAbsenceIsSilent)
{
    const seed_case &c = GetParam();
    opt_no_kaslr = c.no_kaslr;
    // The fixture has already installed the generator, so a machine without one is arranged by
    // taking it away again.
    if (!c.rng_present)
        fw.uninstall_protocol(rng_handle, efi_protocol_guid<EFI_RNG_PROTOCOL>::value);
    rng.answer = c.answer;
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(prop(tree(), "/chosen", "kaslr-seed").has_value(), c.seed_written);
    // A failed draw still counts as one, and it is not repeated. With the seed switched off, the
    // generator must not be asked at all.
    EXPECT_EQ(rng.draws.size(), (c.no_kaslr || !c.rng_present) ? 0u : 1u);
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SeedTest,
                         ::testing::Values(seed_case{"Drawn", false, true, EFI_SUCCESS, true},
                                           seed_case{"NoKaslr", true, true, EFI_SUCCESS, false},
                                           seed_case{"DrawFails", false, true, EFI_DEVICE_ERROR, false},
                                           seed_case{"NoRng", false, false, EFI_SUCCESS, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandoverTest, TheLocalSeedIsWipedOnceInTheTree)
{
    // Checked at the exit, while the handover's frame is still live.
    bool checked = false;
    fw.before_exit_boot_services([&](fake_firmware &) {
        ASSERT_EQ(rng.draws.size(), 1u);
        // Points at the buffer the handover passed to the generator, which can be read while this
        // hook runs but not after the jump.
        const UINT8 *local = rng.draws[0].first;
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(local[i], 0) << "byte " << i;
        // Guards the test itself: a failed ASSERT leaves the lambda and not the test, and a hook
        // that was never called would otherwise go unnoticed.
        checked = true;
    });
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_TRUE(checked);
    EXPECT_EQ(*prop(tree(), "/chosen", "kaslr-seed"), std::vector<uint8_t>(seed_pattern, seed_pattern + 8));
}

TEST_F(HandoverTest, AFailedDrawLeavesNoBytesBehind)
{
    // test_get_rng writes the bytes before it returns this error, so the buffer is zero at the
    // exit only if the handover clears it on the failure path too.
    rng.answer = EFI_DEVICE_ERROR;
    bool checked = false;
    fw.before_exit_boot_services([&](fake_firmware &) {
        ASSERT_EQ(rng.draws.size(), 1u);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(rng.draws[0].first[i], 0) << "byte " << i;
        checked = true;
    });
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_TRUE(checked);
}

// ---- failures before the kernel --------------------------------------------

struct failure_case {
    const char *name;
    const char *service;
    EFI_STATUS injected;
    // Which call of the service fails, counted from 1. One service is used for several purposes,
    // and the number selects the step: pool block 1 is the runtime buffer and block 2 the final
    // map.
    unsigned nth;
    std::vector<std::string> messages;
    // Not the injected status in general: a failed allocation of the runtime buffer comes back as
    // EFI_OUT_OF_RESOURCES, while the other rows end in EFI_LOAD_ERROR.
    EFI_STATUS expected;
    bool map_table_stays; // the final map stays installed (exit got that far)
};

struct FailureTest : HandoverTest, ::testing::WithParamInterface<failure_case> {};

TEST_P(FailureTest, PrintsItsMessagesLastTheFinalOneAndReleasesWhatItTook)
{
    const failure_case &c = GetParam();
    fw.fail(c.service, c.injected, c.nth);
    run();
    EXPECT_FALSE(jump.happened);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(status, c.expected);

    std::vector<std::string> want = c.messages;
    want.push_back(final_message);
    EXPECT_EQ(messages(), want);

    // After a failure at the exit, the installed map must be the one pool block left. The runtime
    // buffer and the tree's pages have to be gone, though the boot had come that far.
    if (c.map_table_stays) {
        memmap_buffer *map = final_map();
        ASSERT_NE(map, nullptr);
        auto pool = fw.outstanding_pool();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].address, map);
        EXPECT_TRUE(fw.outstanding_pages().empty());
    } else {
        EXPECT_EQ(final_map(), nullptr);
        EXPECT_TRUE(fw.no_leaks());
    }
}

// Shared by the rows that fail from the final map's probe onwards. To the user all of them are a
// failed exit.
const std::vector<std::string> exit_failed = {"ERROR: Exit boot services failed."};

// GetMemoryMap: 1 the runtime-buffer probe, 2 the final map's probe, 3 its read.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailureTest,
    ::testing::Values(
        failure_case{"RuntimeProbe", "GetMemoryMap", EFI_DEVICE_ERROR, 1,
                     {"ERROR: Unable to retrieve UEFI memory map."}, EFI_LOAD_ERROR, false},
        failure_case{"RuntimePool", "AllocatePool", EFI_OUT_OF_RESOURCES, 1,
                     {"ERROR: Unable to retrieve UEFI memory map."}, EFI_OUT_OF_RESOURCES, false},
        failure_case{"WorkingTree", "AllocatePages", EFI_OUT_OF_RESOURCES, 1,
                     {"ERROR: Unable to allocate memory for new device tree."}, EFI_LOAD_ERROR, false},
        failure_case{"FinalMapProbe", "GetMemoryMap", EFI_DEVICE_ERROR, 2, exit_failed, EFI_LOAD_ERROR, false},
        failure_case{"FinalMapPool", "AllocatePool", EFI_OUT_OF_RESOURCES, 2, exit_failed, EFI_LOAD_ERROR, false},
        failure_case{"FinalMapInstall", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1, exit_failed,
                     EFI_LOAD_ERROR, false},
        failure_case{"FinalMapRead", "GetMemoryMap", EFI_DEVICE_ERROR, 3, exit_failed, EFI_LOAD_ERROR, false},
        failure_case{"ExitBootServices", "ExitBootServices", EFI_DEVICE_ERROR, 0, exit_failed, EFI_LOAD_ERROR,
                     true},
        failure_case{"StaleKeyTwice", "ExitBootServices", EFI_INVALID_PARAMETER, 0, exit_failed, EFI_LOAD_ERROR,
                     true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandoverTest, WithoutTheVirtualMapNoRuntimeBufferIsTakenOrFreed)
{
    opt_no_vamap = 1;
    // Ends the run at the working tree, before the final map is made. Any pool or memory-map call
    // counted below could therefore come from nothing but the runtime buffer.
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    run();
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.count("FreePool"), 0u);
    EXPECT_EQ(fw.count("GetMemoryMap"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

// The tree is wiped before its pages go back: it held the seed.
TEST_F(HandoverTest, AFailedExitWipesTheTreeBeforeReturningIt)
{
    fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
    // Zero until the exit hook has found the tree, so the FreePages hook ignores whatever is freed
    // before that.
    uint64_t tree_at = 0;
    bool seed_seen = false;
    // A hook, not the exit's own, because the injected failure skips the exit's work.
    fw.on_call("ExitBootServices", [&](fake_firmware &, const fake_firmware::call &) {
        const auto *block = tree_block();
        ASSERT_NE(block, nullptr);
        tree_at = block->address;
        auto seed = prop(reinterpret_cast<void *>(tree_at), "/chosen", "kaslr-seed");
        // Shows that there was something to wipe. Without it, a tree that never held the seed
        // would satisfy the test too.
        seed_seen = seed && *seed == std::vector<uint8_t>(seed_pattern, seed_pattern + 8);
    });
    bool wiped = false;
    fw.on_call("FreePages", [&](fake_firmware &, const fake_firmware::call &call) {
        // The first two arguments are address and page count. Both have to match, so that no other
        // block's contents are judged.
        if (call.args[0] != tree_at || call.args[1] != tree_pages)
            return;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(tree_at);
        wiped = std::all_of(p, p + fdt_working_tree_bytes, [](uint8_t b) { return b == 0; });
    });
    run();
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_TRUE(seed_seen);
    EXPECT_TRUE(wiped);
    EXPECT_TRUE(fw.outstanding_pages().empty());
}

// The working tree is 2 MiB: a source that does not fit, or leaves no room
// for /chosen, fails the boot and gives everything back.
struct size_case {
    const char *name;
    size_t filler_bytes;
};

struct TreeSizeTest : HandoverTest, ::testing::WithParamInterface<size_case> {};

TEST_P(TreeSizeTest, ATreeBeyondTheWorkingSizeFailsTheBoot)
{
    tree_spec spec;
    spec.filler_bytes = GetParam().filler_bytes;
    std::vector<uint8_t> source = make_tree(spec);
    const std::vector<uint8_t> pristine = source;
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());

    bool wiped = false;
    fw.on_call("FreePages", [&](fake_firmware &, const fake_firmware::call &call) {
        // The address is not known in advance here, because the run never reaches the exit, so the
        // page count alone picks out the working tree.
        if (call.args[1] != tree_pages)
            return;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(call.args[0]);
        wiped = std::all_of(p, p + fdt_working_tree_bytes, [](uint8_t b) { return b == 0; });
    });
    run();
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    std::vector<std::string> want = {"ERROR: Unable to construct new device tree.", final_message};
    EXPECT_EQ(messages(), want);
    EXPECT_TRUE(wiped);
    EXPECT_TRUE(fw.no_leaks());
    EXPECT_EQ(final_map(), nullptr);
    EXPECT_EQ(source, pristine);
    // The boot services must still be running: the construction fails before any exit is
    // attempted.
    EXPECT_EQ(fw.count("ExitBootServices"), 0u);
}

// The first source exceeds the 2 MiB by 512 KiB and cannot be copied. The second leaves 256 bytes
// beside its filler, too few for its own structure and the properties added to /chosen.
INSTANTIATE_TEST_SUITE_P(Sizes, TreeSizeTest,
                         ::testing::Values(size_case{"LargerThanTheTree", fdt_working_tree_bytes + 0x80000},
                                           size_case{"NoRoomForChosen", fdt_working_tree_bytes - 0x100}),
                         [](const auto &info) { return std::string(info.param.name); });

// A header that passes its check but whose reservation map runs off the end
// of the tree: the copy would size that block from a negative count.
TEST_F(HandoverTest, AReservationMapRunningOffTheTreeFailsTheConstruction)
{
    std::vector<uint8_t> source = make_tree({{{0x80000000, 0x1000}}});
    const uint32_t total = fdt_totalsize(source.data());
    // Moves the map to the last multiple of 8 that is at least 8 bytes from the end. With a total
    // of 300 that is 288, leaving 12 bytes where one entry needs 16, so the terminating entry
    // cannot be reached.
    fdt_set_off_mem_rsvmap(source.data(), (total - 8) & ~7u);
    // This check and the next confirm the setup: a header that failed here would be ignored in
    // favour of an empty tree, and the copy would not be tried.
    ASSERT_EQ(fdt_check_header(source.data()), 0);
    ASSERT_LT(fdt_num_mem_rsv(source.data()), 0);
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());

    run();
    EXPECT_FALSE(jump.happened);
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    std::vector<std::string> want = {"ERROR: Unable to construct new device tree.", final_message};
    EXPECT_EQ(messages(), want);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(HandoverTest, ATreeJustBelowTheLimitStillBoots)
{
    tree_spec spec;
    // Leaves 4096 bytes beside the filler, against 256 in the failing "NoRoomForChosen" case, so
    // the two tests enclose the limit.
    spec.filler_bytes = fdt_working_tree_bytes - 0x1000;
    std::vector<uint8_t> source = make_tree(spec);
    fw.install_table(EFI_DTB_TABLE_GUID, source.data());
    run();
    ASSERT_TRUE(jump.happened);
    EXPECT_EQ(prop(tree(), "/", "filler")->size(), spec.filler_bytes);
}

// ---- the exit and what follows it ------------------------------------------

TEST_F(HandoverTest, AfterAStaleKeyThePropertiesDescribeTheRereadMap)
{
    // Changes the memory map once ahead of the exit. The first key is stale then, and the handover
    // has to read the map again and retry.
    fw.change_map_before_exit(1);
    run();
    ASSERT_TRUE(jump.happened);
    auto exits = fw.calls("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    memmap_buffer *map = final_map();
    ASSERT_NE(map, nullptr);
    // The second argument is the map key. The installed map must carry the key of the successful
    // attempt, not of the refused one.
    EXPECT_NE(exits[0].args[1], map->MapKey);
    EXPECT_EQ(exits[1].args[1], map->MapKey);
    EXPECT_EQ(be(*prop(tree(), "/chosen", "tavro,uefi-mmap-size")), map->MemoryMapSize);
    EXPECT_EQ(be(*prop(tree(), "/chosen", "tavro,uefi-mmap-start")), reinterpret_cast<uint64_t>(map) + 40);
    // The re-read map is the firmware's current one, the new page included.
    EXPECT_EQ(descriptors(map).size(), fw.memory_map().size());
    // The retry reads the map without another AllocatePool, so the buffer allocated the first time
    // must have room for the descriptor that was added.
    std::vector<std::string> tail = {"AllocatePool",     "InstallConfigurationTable", "GetMemoryMap",
                                     "ExitBootServices", "GetMemoryMap",              "ExitBootServices",
                                     "SetVirtualAddressMap"};
    EXPECT_EQ(from_final_snapshot(), tail);
}

struct HandoverRuntimeTest : HandoverTest {
    // Two runtime regions outside the arena, one 2 MiB aligned and large.
    HandoverRuntimeTest()
    {
        // Three pages that start 0x1000 past a 64 KiB boundary, to show whether that offset is
        // kept in the virtual address.
        fw.add_region(0x80001000, 3, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
        // 768 pages are 3 MiB, enough to hold a whole 2 MiB block.
        fw.add_region(0x90000000, 768, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    }
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime() const
    {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        for (const auto &d : descriptors(final_map()))
            if (d.Attribute & EFI_MEMORY_RUNTIME)
                out.push_back(d);
        return out;
    }
};

TEST_F(HandoverRuntimeTest, TheVirtualMapIsSetFromTheAssignedAddresses)
{
    run();
    ASSERT_TRUE(jump.happened);
    auto rt = runtime();
    ASSERT_EQ(rt.size(), 2u);
    // The first region keeps its offset: 0x20000000 plus 0x1000. It ends at 0x20004000, yet the
    // second starts at 0x20200000, the next 2 MiB boundary, which matches the alignment of its
    // physical address.
    EXPECT_EQ(rt[0].VirtualStart, 0x20001000u);
    EXPECT_EQ(rt[1].VirtualStart, 0x20200000u);
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    const auto &call = fw.virtual_map_calls()[0];
    // The firmware is given the two runtime descriptors and not the whole final map.
    EXPECT_EQ(call.map_size, 2 * call.descriptor_size);
    EXPECT_EQ(call.descriptor_size, final_map()->DescriptorSize);
    ASSERT_EQ(call.map.size(), call.map_size);
    // Copied out, because the recorded map is plain bytes with no promise of alignment.
    EFI_MEMORY_DESCRIPTOR first;
    std::memcpy(&first, call.map.data(), sizeof(first));
    EXPECT_EQ(first.PhysicalStart, 0x80001000u);
    EXPECT_EQ(first.VirtualStart, 0x20001000u);
}

TEST_F(HandoverRuntimeTest, SkippingTheVirtualMapLeavesRuntimeRegionsIdentityMapped)
{
    opt_no_vamap = 1;
    run();
    ASSERT_TRUE(jump.happened);
    // The firmware must not be called at all, as a virtual map can be set only once and the kernel
    // may want to do it.
    EXPECT_TRUE(fw.virtual_map_calls().empty());
    for (const auto &d : runtime())
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    // Only the final map remains in pool: no runtime buffer was taken.
    EXPECT_EQ(fw.outstanding_pool().size(), 1u);
}

TEST_F(HandoverRuntimeTest, ARefusedVirtualMapIsReportedOnlyThroughAllOnes)
{
    // A refusal at this point cannot stop the boot, since boot services are already gone.
    fw.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);
    run();
    ASSERT_TRUE(jump.happened);
    auto rt = runtime();
    ASSERT_EQ(rt.size(), 2u);
    for (const auto &d : rt)
        EXPECT_EQ(d.VirtualStart, ~UINT64(0));
    EXPECT_TRUE(messages().empty());
}

// ---- message levels ---------------------------------------------------------

// Each handover message with its level: errors (3) show from threshold 4 on,
// information (6) only from 7 on, both after the "EFI stub: " prefix.
enum class scene {
    bad_firmware_tree,
    firmware_tree,
    secure_boot_dtb,
    runtime_buffer,
    no_working_tree,
    tree_too_big,
    exit_fails,
};

struct levelled {
    int level;
    const char *text;
};

struct level_case {
    const char *name;
    scene what;
    bool boots;
    std::vector<levelled> messages;
};

// A message appears when its level is less than the threshold, so 3 appears from 4 on and 6 from 7
// on.
constexpr int level_error = 3;
constexpr int level_info = 6;
const levelled final_error = {level_error, "ERROR: Failed to update FDT and exit boot services"};

// The messages stand in the order they are printed. "Exiting boot services..." comes before the
// errors about the working tree, because it is printed before that tree is allocated and built.
const level_case level_cases[] = {
    {"BadFirmwareTree", scene::bad_firmware_tree, true,
     {{level_error, "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."},
      {level_info, "Generating empty DTB"},
      {level_info, "Exiting boot services..."}}},
    {"FirmwareTree", scene::firmware_tree, true,
     {{level_info, "Using DTB from configuration table"}, {level_info, "Exiting boot services..."}}},
    {"SecureBootDtb", scene::secure_boot_dtb, true,
     {{level_info, "UEFI Secure Boot is enabled."},
      {level_error, "ERROR: Ignoring DTB from command line."},
      {level_info, "Generating empty DTB"},
      {level_info, "Exiting boot services..."}}},
    {"RuntimeBuffer", scene::runtime_buffer, false,
     {{level_error, "ERROR: Unable to retrieve UEFI memory map."}, final_error}},
    {"NoWorkingTree", scene::no_working_tree, false,
     {{level_info, "Generating empty DTB"},
      {level_info, "Exiting boot services..."},
      {level_error, "ERROR: Unable to allocate memory for new device tree."},
      final_error}},
    {"TreeTooBig", scene::tree_too_big, false,
     {{level_info, "Using DTB from configuration table"},
      {level_info, "Exiting boot services..."},
      {level_error, "ERROR: Unable to construct new device tree."},
      final_error}},
    {"ExitFails", scene::exit_fails, false,
     {{level_info, "Generating empty DTB"},
      {level_info, "Exiting boot services..."},
      {level_error, "ERROR: Exit boot services failed."},
      final_error}},
};

void PrintTo(const level_case &c, std::ostream *os) { *os << c.name; }

// Each case is combined with each threshold: 7 cases and 4 thresholds make 28 tests.
struct LevelTest : HandoverTest, ::testing::WithParamInterface<std::tuple<level_case, int>> {};

TEST_P(LevelTest, MessagesShowOnlyBelowTheThreshold)
{
    const auto &[c, threshold] = GetParam();
    // Declared outside the switch because the firmware table points at its bytes, which have to
    // live until the run is over.
    std::vector<uint8_t> source = make_tree({});
    switch (c.what) {
    case scene::bad_firmware_tree:
        source[0] ^= 0xff;
        fw.install_table(EFI_DTB_TABLE_GUID, source.data());
        break;
    case scene::firmware_tree:
        fw.install_table(EFI_DTB_TABLE_GUID, source.data());
        break;
    // The braces are needed: C++ does not allow a jump to a later label past initialised variables
    // in the same scope. No tree is installed here, hence the "Generating empty DTB" in its
    // messages.
    case scene::secure_boot_dtb: {
        const EFI_GUID global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
        const UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        fw.set_variable(u"SecureBoot", global, attrs, {1});
        fw.set_variable(u"SetupMode", global, attrs, {0});
        break;
    }
    case scene::runtime_buffer:
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
        break;
    case scene::no_working_tree:
        fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
        break;
    case scene::tree_too_big: {
        tree_spec spec;
        spec.filler_bytes = fdt_working_tree_bytes + 0x1000;
        source = make_tree(spec);
        fw.install_table(EFI_DTB_TABLE_GUID, source.data());
        break;
    }
    case scene::exit_fails:
        fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
        break;
    }
    log_threshold = threshold;

    // The same command line serves all scenes. "dtb=" leads to a message only in the Secure Boot
    // scene; elsewhere the load options name no file, so it has no effect.
    run("root=/dev/vda dtb=board.dtb");

    EXPECT_EQ(jump.happened, c.boots);
    std::string want;
    for (const levelled &m : c.messages)
        if (m.level < threshold)
            want += std::string("EFI stub: ") + m.text + "\r\n";
    EXPECT_EQ(fw.output(), want);
}

// The thresholds lie on both sides of each level: 3 hides everything, 4 shows errors, 6 still
// hides information and 7 shows both.
INSTANTIATE_TEST_SUITE_P(Thresholds, LevelTest,
                         ::testing::Combine(::testing::ValuesIn(level_cases), ::testing::Values(3, 4, 6, 7)),
                         [](const auto &info) {
                             // Joins scene and threshold into names such as "ExitFailsAt4", which
                             // are unique and made of letters and digits as googletest requires.
                             return std::string(std::get<0>(info.param).name) + "At" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- after the exit ---------------------------------------------------------

// Not every firmware clears the system table's console and boot-services
// pointers at the exit: nothing may be printed or called through them all
// the same, only the runtime map may follow, even when it is refused.
struct KeptTableHandover : ::testing::Test {
    // The firmware needs another option than in HandoverTest, so this fixture builds its own and
    // also resets the boot options and the jump recorder itself.
    fake_firmware fw{fake_firmware::options{.clear_table_on_exit = false}};
    test_rng rng{{nullptr, test_get_rng}};
    KeptTableHandover()
    {
        efi_reset_boot_options();
        arch_host::reset();
        fw.install_protocol(nullptr, &rng.protocol);
    }
};

TEST_F(KeptTableHandover, NothingButTheRuntimeMapFollowsTheExit)
{
    log_threshold = 10;
    fw.add_region(0x80001000, 3, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    // Refusing the runtime map gives the handover a failure after the exit, where reporting it on
    // the console would be tempting but forbidden.
    fw.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);
    fw.change_map_before_exit(1);
    EFI_HANDLE image = fw.add_loaded_image(u"");
    EFI_LOADED_IMAGE_PROTOCOL *loaded = fw.loaded_image(image);

    arch_host::jump jump = arch_host::run_until_jump([&] {
        EFI_STATUS status = efi_handover_via_fdt(image, loaded, image_base, "quiet");
        // Reached only if the handover returns instead of jumping, which is a failure whatever the
        // status.
        ADD_FAILURE() << "the handover returned " << std::hex << status;
    });

    ASSERT_TRUE(jump.happened);
    ASSERT_TRUE(fw.exited());
    // Confirms the premise: both pointers are still set after the exit, so a forbidden call would
    // go through and be recorded.
    ASSERT_NE(fw.system_table()->BootServices, nullptr);
    ASSERT_NE(fw.system_table()->ConOut, nullptr);
    std::vector<std::string> all = fw.sequence();
    // The run has two exits, the first refused for its stale key, and the backward search finds
    // the successful one. base() points just past it, so the range below holds what followed the
    // exit and not the exit itself.
    auto exit = std::find(all.rbegin(), all.rend(), "ExitBootServices");
    ASSERT_NE(exit, all.rend());
    EXPECT_EQ(std::vector<std::string>(exit.base(), all.end()), std::vector<std::string>{"SetVirtualAddressMap"});
    EXPECT_EQ(fw.output(), "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n");

    auto *map = static_cast<const memmap_buffer *>(fw.table(MEMMAP_HANDOVER_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    bool runtime_seen = false;
    for (UINT64 off = 0; off + map->DescriptorSize <= map->MemoryMapSize; off += map->DescriptorSize) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, map->MemoryMap + off, sizeof(d));
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            runtime_seen = true;
            EXPECT_EQ(d.VirtualStart, ~UINT64(0));
        }
    }
    // Without this, a map that had lost its runtime region would pass, because the check in the
    // loop would never run.
    EXPECT_TRUE(runtime_seen);
}

} // namespace
