// The removal of a working tree's memory reservations in one pass gives the
// tree that libfdt's one-by-one deletion gives: trees with no, one, two and
// many reservations, small and large bodies, gaps between the blocks, and
// layouts that libfdt's write check refuses or takes only partly.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libfdt.h"

#include "handover/fdt_handover.h"
#include "testing/fdt/reservation_reference.h"

namespace {

constexpr int working_bytes = 1 << 20;

struct layout_case {
    const char *name;
    int reservations;
    int body_nodes;       // nodes with a few properties each under the root
    uint32_t map_gap;     // bytes between the reservation map and the structure block
    uint32_t strings_gap; // bytes between the structure and the strings block
    bool opened;          // copied into a working buffer as the handover does
};

// A firmware-like tree written with libfdt's sequential writer.
std::vector<uint8_t> make_source(const layout_case &c)
{
    std::vector<uint8_t> buf(c.reservations * 16 + c.body_nodes * 256 + 4096 + c.map_gap + c.strings_gap);
    void *t = buf.data();
    EXPECT_EQ(fdt_create(t, static_cast<int>(buf.size())), 0);
    for (int i = 0; i < c.reservations; i++)
        EXPECT_EQ(fdt_add_reservemap_entry(t, 0x80000000ull + i * 0x10000ull, 0x1000 + i), 0);
    EXPECT_EQ(fdt_finish_reservemap(t), 0);
    EXPECT_EQ(fdt_begin_node(t, ""), 0);
    EXPECT_EQ(fdt_property_u32(t, "#address-cells", 2), 0);
    for (int i = 0; i < c.body_nodes; i++) {
        std::string name = "device@" + std::to_string(i);
        EXPECT_EQ(fdt_begin_node(t, name.c_str()), 0);
        EXPECT_EQ(fdt_property_string(t, "compatible", "vendor,device"), 0);
        EXPECT_EQ(fdt_property_u64(t, "reg", 0x10000000ull + i * 0x1000ull), 0);
        EXPECT_EQ(fdt_end_node(t), 0);
    }
    EXPECT_EQ(fdt_end_node(t), 0);
    EXPECT_EQ(fdt_finish(t), 0);

    // Gaps: the strings, then the structure block, moved further back.
    const uint32_t used = fdt_totalsize(t);
    const uint32_t strings = fdt_off_dt_strings(t), structure = fdt_off_dt_struct(t);
    std::memmove(buf.data() + strings + c.map_gap + c.strings_gap, buf.data() + strings, used - strings);
    std::memmove(buf.data() + structure + c.map_gap, buf.data() + structure, strings - structure);
    std::memset(buf.data() + structure, 0xEE, c.map_gap);
    std::memset(buf.data() + strings + c.map_gap, 0xDD, c.strings_gap);
    fdt_set_off_dt_struct(t, structure + c.map_gap);
    fdt_set_off_dt_strings(t, strings + c.map_gap + c.strings_gap);
    fdt_set_totalsize(t, used + c.map_gap + c.strings_gap);
    EXPECT_EQ(fdt_check_header(t), 0);
    buf.resize(fdt_totalsize(t));
    return buf;
}

// The tree both removals start from, in a buffer whose free space holds a
// pattern.
std::vector<uint8_t> make_start(const layout_case &c)
{
    std::vector<uint8_t> source = make_source(c);
    if (!c.opened)
        return source;
    std::vector<uint8_t> tree(working_bytes, 0xA5);
    EXPECT_EQ(fdt_open_into(source.data(), tree.data(), working_bytes), 0);
    return tree;
}

class Reservations : public ::testing::TestWithParam<layout_case> {};

TEST_P(Reservations, OnePassLeavesTheTreeOfTheOneByOneDeletion)
{
    const layout_case &c = GetParam();
    std::vector<uint8_t> expected = make_start(c);
    std::vector<uint8_t> got = expected;
    ASSERT_EQ(fdt_num_mem_rsv(got.data()), c.reservations);

    fdt_reference::drop_reservations_one_by_one(expected.data());
    efi_drop_fdt_reservations(got.data());

    EXPECT_TRUE(fdt_reference::same_tree(expected.data(), got.data()));
    EXPECT_EQ(fdt_num_mem_rsv(got.data()), 0);
    EXPECT_EQ(fdt_check_header(got.data()), 0);
    EXPECT_EQ(fdt_off_dt_struct(got.data()), fdt_off_mem_rsvmap(got.data()) + 16 + c.map_gap);
    // The body reads as before.
    EXPECT_EQ(fdt_path_offset(got.data(), "/device@0") >= 0, c.body_nodes > 0);
    if (c.body_nodes > 0) {
        const std::string last = "/device@" + std::to_string(c.body_nodes - 1);
        int node = fdt_path_offset(got.data(), last.c_str());
        ASSERT_GE(node, 0);
        EXPECT_STREQ(static_cast<const char *>(fdt_getprop(got.data(), node, "compatible", nullptr)),
                     "vendor,device");
    }

    // Packed for the kernel, the two are the same bytes.
    ASSERT_EQ(fdt_pack(expected.data()), 0);
    ASSERT_EQ(fdt_pack(got.data()), 0);
    ASSERT_EQ(fdt_totalsize(got.data()), fdt_totalsize(expected.data()));
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), fdt_totalsize(got.data())), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Reservations,
    ::testing::Values(layout_case{"none_small", 0, 0, 0, 0, true}, layout_case{"none_large", 0, 400, 0, 0, true},
                      layout_case{"one_small", 1, 0, 0, 0, true}, layout_case{"one_large", 1, 400, 0, 0, true},
                      layout_case{"two_small", 2, 1, 0, 0, true}, layout_case{"two_large", 2, 400, 0, 0, true},
                      layout_case{"many_small", 3000, 1, 0, 0, true},
                      layout_case{"many_large", 3000, 400, 0, 0, true},
                      layout_case{"gaps_between_blocks", 5, 20, 48, 24, true},
                      layout_case{"written_tree_unopened", 7, 20, 0, 0, false},
                      layout_case{"gaps_unopened", 7, 20, 32, 8, false}),
    [](const ::testing::TestParamInfo<layout_case> &info) { return std::string(info.param.name); });

// Layouts on which libfdt's deletions do not all go through; the one-pass
// removal must leave what they leave.
struct odd_case {
    const char *name;
    void (*spoil)(void *tree);
};

class OddLayouts : public ::testing::TestWithParam<odd_case> {};

TEST_P(OddLayouts, LeaveWhatTheDeletionsLeave)
{
    layout_case c{"odd", 3, 4, 0, 0, true};
    std::vector<uint8_t> expected = make_start(c);
    GetParam().spoil(expected.data());
    std::vector<uint8_t> before = expected;
    std::vector<uint8_t> got = expected;

    fdt_reference::drop_reservations_one_by_one(expected.data());
    efi_drop_fdt_reservations(got.data());

    EXPECT_TRUE(fdt_reference::same_tree(expected.data(), got.data()));
    // Each case changes the tree or not in a known way; the comparison alone
    // could pass with both doing nothing.
    EXPECT_EQ(std::memcmp(before.data(), got.data(), fdt_reference::used_bytes(before.data())) != 0,
              std::string(GetParam().name) != "old_version");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddLayouts,
    ::testing::Values(
        // Version 16 is not writable: nothing is deleted.
        odd_case{"old_version", [](void *t) { fdt_set_version(t, 16); }},
        // A later version is writable and brought down to 17.
        odd_case{"later_version", [](void *t) { fdt_set_version(t, 18); }},
        // The structure block claims the last entry and the terminator: the
        // last deletion is refused by the write check, the others go through.
        odd_case{"structure_over_the_map",
                 [](void *t) {
                     fdt_set_off_dt_struct(t, fdt_off_dt_struct(t) - 32);
                     fdt_set_size_dt_struct(t, fdt_size_dt_struct(t) + 32);
                 }}),
    [](const ::testing::TestParamInfo<odd_case> &info) { return std::string(info.param.name); });

} // namespace
