// The capped page allocator, its release and the lowest-fit allocator, on the
// fake firmware (which hands out memory top down).
#include <gtest/gtest.h>

#include <cstdint>

#include "entry/options.h"
#include "firmware/pages.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// Checks where blocks land, how many pages stay allocated and what is given back. The capped
// allocator asks for extra pages, picks an aligned start inside the block and frees the surplus at
// either end; the lowest-fit one walks a memory-map snapshot upwards from a floor. Fixtures shape
// the arena first, so that the address the firmware will choose is known in advance. Expected
// results then come from page arithmetic and from the fake's log of AllocatePages and FreePages. A
// test that allocates normally returns the block with the same size it asked for, since the
// release rounds that size again.
constexpr UINT64 KiB = 1024;
constexpr UINT64 MiB = 1024 * KiB;
constexpr UINT64 page = 4096;
constexpr UINT64 all_ones = ~UINT64(0);

struct PagesTest : FirmwareTest {
    // Leaves the arena's free memory ending k pages below its (2 MiB
    // aligned) top, so the next top-down block of n pages starts h pages
    // past a 64 KiB boundary.
    void free_top_for_head(UINT64 n, UINT64 h)
    {
        // The next n-page block starts n + k pages below the top, so k is chosen to make n + k + h
        // a multiple of 16. For n = 47 and h = 15, 62 % 16 is 14 and k is 2: the block starts 49
        // pages down, which is 15 pages past a boundary. The outer % 16 turns a k of 16 into 0.
        const UINT64 k = (16 - (n + h) % 16) % 16;
        if (k)
            fw.shape(fw.arena_end() - k * page, k, EfiBootServicesData);
    }
    // Undoes free_top_for_head.
    void restore_top()
    {
        // Finds the blocking region by its type and by its end at the arena's top, so k need not
        // be remembered. Nothing happens when k was 0.
        for (const auto &r : fw.memory_map())
            if (r.type == EfiBootServicesData && r.start + r.pages * page == fw.arena_end())
                fw.shape(r.start, r.pages, EfiConventionalMemory, arena_attributes);
    }
    static constexpr UINT64 arena_attributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

    struct free_call {
        UINT64 address, pages;
    };
    // Lists the releases in call order, which the tests use to tell the front piece from the back
    // piece.
    std::vector<free_call> frees() const
    {
        std::vector<free_call> out;
        for (const auto &c : fw.calls("FreePages"))
            out.push_back({c.args[0], c.args[1]});
        return out;
    }
};

// ---- the capped allocator ---------------------------------------------------

TEST_F(PagesTest, AsksForSlackAndKeepsWholeGranules)
{
    struct {
        UINT64 size, asked, kept;
    } cases[] = {
        {95960, 32 + 15, 32}, {2 * MiB, 512 + 15, 512}, {1, 16 + 15, 16}, {64 * KiB, 16 + 15, 16},
        {64 * KiB + 1, 32 + 15, 32},
    };
    for (auto c : cases) {
        fw.clear_calls();
        UINT64 addr = 1;
        ASSERT_EQ(efi_alloc_pages_capped(c.size, &addr, all_ones), EFI_SUCCESS) << c.size;
        auto alloc = fw.calls("AllocatePages");
        ASSERT_EQ(alloc.size(), 1u);
        EXPECT_EQ(alloc[0].args[0], UINT64(AllocateMaxAddress));
        EXPECT_EQ(alloc[0].args[1], UINT64(EfiLoaderData));
        EXPECT_EQ(alloc[0].args[2], c.asked) << c.size;
        // Surplus can lie before and after the kept part, so two releases are the most there can
        // be.
        EXPECT_LE(fw.count("FreePages"), 2u);
        EXPECT_EQ(addr % (64 * KiB), 0u);

        auto blocks = fw.outstanding_pages();
        ASSERT_EQ(blocks.size(), 1u) << c.size;
        EXPECT_EQ(blocks[0].address, addr);
        EXPECT_EQ(blocks[0].pages, c.kept) << c.size;
        EXPECT_EQ(blocks[0].type, UINT32(EfiLoaderData));

        // Takes the original size, not the rounded one, and rounds it by the same rule.
        efi_return_pages(c.size, addr);
        EXPECT_TRUE(fw.no_leaks());
    }
}

TEST_F(PagesTest, SlackIsReturnedFromBothEndsByHead)
{
    // 95,960 bytes: 32 pages kept out of 47.
    const UINT64 size = 95960, kept = 32, asked = 47;
    struct {
        UINT64 head;
        // Head is how many pages past a boundary the raw block starts. With head h above 0, 16 - h
        // pages go at the front and h - 1 at the back. So 7 frees 9 and 6, 15 frees 1 and 14, and
        // 1 frees 15 at the front with nothing left behind.
        int frees;
    } cases[] = {{0, 1}, {1, 1}, {15, 2}, {7, 2}};
    for (auto c : cases) {
        SCOPED_TRACE(c.head);
        fw.clear_calls();
        free_top_for_head(asked, c.head);
        UINT64 addr = 0;
        ASSERT_EQ(efi_alloc_pages_capped(size, &addr, all_ones), EFI_SUCCESS);
        const UINT64 aligned = addr;
        // Works back to the raw block's start from the returned address, since the allocator does
        // not report it.
        const UINT64 p = c.head == 0 ? aligned : aligned - (16 - c.head) * page;
        auto f = frees();
        ASSERT_EQ(f.size(), size_t(c.frees));
        if (c.head == 0) {
            EXPECT_EQ(f[0].address, aligned + kept * page);
            EXPECT_EQ(f[0].pages, 15u);
        } else {
            EXPECT_EQ(f[0].address, p);
            EXPECT_EQ(f[0].pages, 16 - c.head);
            if (c.head > 1) {
                EXPECT_EQ(f[1].address, aligned + kept * page);
                EXPECT_EQ(f[1].pages, c.head - 1);
            }
        }
        for (const auto &call : fw.calls("FreePages"))
            EXPECT_EQ(call.status, EFI_SUCCESS);
        auto blocks = fw.outstanding_pages();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, aligned);
        EXPECT_EQ(blocks[0].pages, kept);
        efi_return_pages(size, addr);
        ASSERT_TRUE(fw.no_leaks());
        // Only after the block has been returned, so the next round starts from a free arena.
        restore_top();
    }
}

TEST_F(PagesTest, LimitPassedToTheFirmware)
{
    // One case caps at 2^33 - 1, and the arena must lie below that for its allocation to succeed.
    ASSERT_LE(fw.arena_end(), UINT64(1) << 33) << "the cases below need the arena low";
    struct {
        UINT64 max, limit;
    } cases[] = {
        {all_ones, (UINT64(1) << 48) - 1},
        {UINT64(1) << 48, (UINT64(1) << 48) - 1},
        {(UINT64(1) << 33) + (UINT64(1) << 15), (UINT64(1) << 33) - 1},
        {UINT64(1) << 47, (UINT64(1) << 47) - 1},
        {(UINT64(1) << 47) - 1, (UINT64(1) << 47) - 1},
        {fw.arena_end() - 1, fw.arena_end() - 1},
        {fw.arena_end() + 0x7FFF, fw.arena_end() - 1},
    };
    for (auto c : cases) {
        fw.clear_calls();
        UINT64 addr = 0;
        ASSERT_EQ(efi_alloc_pages_capped(2 * MiB, &addr, c.max), EFI_SUCCESS) << std::hex << c.max;
        auto alloc = fw.calls("AllocatePages");
        ASSERT_EQ(alloc.size(), 1u);
        EXPECT_EQ(alloc[0].args[3], c.limit) << std::hex << c.max;
        EXPECT_LE(addr + 2 * MiB - 1, c.limit);
        efi_return_pages(2 * MiB, addr);
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PagesTest, BlockEndsAtOrBelowAnInclusiveMax)
{
    // Free memory reaches past max: the block's last byte is max itself.
    const UINT64 max = fw.arena_base() + 8 * MiB - 1;
    UINT64 addr = 0;
    ASSERT_EQ(efi_alloc_pages_capped(MiB, &addr, max), EFI_SUCCESS);
    // 256 + 15 pages ending at max start one page past a boundary, so all 15 spare pages go at the
    // front and the kept part runs right up to max.
    EXPECT_EQ(addr + MiB - 1, max);
    efi_return_pages(MiB, addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PagesTest, SizeZeroLeavesNothingAllocated)
{
    for (UINT64 head : {UINT64(0), UINT64(1), UINT64(9)}) {
        fw.clear_calls();
        free_top_for_head(15, head);
        UINT64 addr = 1;
        ASSERT_EQ(efi_alloc_pages_capped(0, &addr, all_ones), EFI_SUCCESS);
        EXPECT_EQ(addr % (64 * KiB), 0u);
        // Zero pages are wanted, but the 15 pages of slack are still requested, and all of them
        // must go back.
        EXPECT_EQ(fw.calls("AllocatePages")[0].args[2], 15u);
        EXPECT_TRUE(fw.no_leaks()) << head;
        efi_return_pages(0, addr);
        // Head 0 frees 15 pages as the tail and head 1 frees 15 at the front, one call each. Head
        // 9 frees 7 and 8. Counting after efi_return_pages shows that it added no call for size 0.
        EXPECT_EQ(fw.count("FreePages"), head <= 1 ? 1u : 2u);
        restore_top();
    }
}

TEST_F(PagesTest, TrimmedAllocatorHonoursLargerAlignment)
{
    UINT64 addr = 0;
    ASSERT_EQ(efi_alloc_pages_trimmed(3 * 64 * KiB, &addr, all_ones, 2 * MiB, EfiLoaderData), EFI_SUCCESS);
    EXPECT_EQ(addr % (2 * MiB), 0u);
    // Slack grows with the alignment: 2 MiB is 512 pages, so 511 extra, while the size still
    // rounds to 64 KiB granules and gives 48.
    EXPECT_EQ(fw.calls("AllocatePages")[0].args[2], 48u + 511u);
    auto blocks = fw.outstanding_pages();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, addr);
    EXPECT_EQ(blocks[0].pages, 48u);
    efi_return_pages(3 * 64 * KiB, addr);
    EXPECT_TRUE(fw.no_leaks());

    // Alignments below the granule become the granule.
    fw.clear_calls();
    ASSERT_EQ(efi_alloc_pages_trimmed(1, &addr, all_ones, 4096, EfiLoaderData), EFI_SUCCESS);
    EXPECT_EQ(fw.calls("AllocatePages")[0].args[2], 16u + 15u);
    efi_return_pages(1, addr);
}

TEST_F(PagesTest, RequestsThatCannotBeMetAreRefusedBeforeTheFirmware)
{
    struct {
        const char *what;
        UINT64 size, max, align;
        EFI_STATUS status;
    } cases[] = {
        {"size rounds past 2^64", all_ones, all_ones, 64 * KiB, EFI_OUT_OF_RESOURCES},
        {"size rounds to exactly 2^64", all_ones - 0xFFFE, all_ones, 64 * KiB, EFI_OUT_OF_RESOURCES},
        {"largest roundable size", all_ones - 0xFFFF, all_ones, 64 * KiB, EFI_OUT_OF_RESOURCES},
        {"more pages than lie below max", 2 * MiB, 2 * MiB - 1, 64 * KiB, EFI_OUT_OF_RESOURCES},
        {"alignment above any address", 4096, all_ones, UINT64(1) << 63, EFI_INVALID_PARAMETER},
        {"max below the granule", 4096, 0xFFFF, 64 * KiB, EFI_INVALID_PARAMETER},
        {"max 0", 4096, 0, 64 * KiB, EFI_INVALID_PARAMETER},
        {"max below the alignment", 4096, 2 * MiB - 1, 2 * MiB, EFI_INVALID_PARAMETER},
        {"alignment not a power of two", 4096, all_ones, 3 * 64 * KiB, EFI_INVALID_PARAMETER},
    };
    for (auto c : cases) {
        fw.clear_calls();
        UINT64 addr = 0x1234;
        EXPECT_EQ(efi_alloc_pages_trimmed(c.size, &addr, c.max, c.align, EfiLoaderData), c.status) << c.what;
        EXPECT_EQ(addr, 0x1234u) << c.what;
        // Checks the entire call log, so the refusal must come from arithmetic on the arguments
        // alone.
        EXPECT_TRUE(fw.calls().empty()) << c.what;
    }
    UINT64 addr = 0x1234;
    EXPECT_EQ(efi_alloc_pages_capped(all_ones - 1, &addr, all_ones), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_alloc_pages_capped(4096, &addr, 0x8000), EFI_INVALID_PARAMETER);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(PagesTest, RequestJustBelowTheLimitReachesTheFirmware)
{
    // 2 MiB - 64 KiB plus 15 pages of slack fit below 2 MiB: the firmware
    // decides (the arena lies higher, so it refuses).
    UINT64 addr = 0x1234;
    EXPECT_EQ(efi_alloc_pages_capped(2 * MiB - 64 * KiB, &addr, 2 * MiB - 1), EFI_OUT_OF_RESOURCES);
    // The fake's refusal has the same status as the allocator's own, so the call count is what
    // tells the two apart.
    ASSERT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(fw.calls("AllocatePages")[0].args[2], 496u + 15u);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PagesTest, FirmwareRefusalIsPassedOn)
{
    // A status that the allocator's own argument checks do not give in these tests, so it must
    // have come through from the firmware.
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    UINT64 addr = 0x1234;
    EXPECT_EQ(efi_alloc_pages_capped(95960, &addr, all_ones), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_EQ(fw.count("FreePages"), 0u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PagesTest, FailedSlackReleaseStillSucceeds)
{
    // Head 15 leaves surplus at both ends, so both releases are tried and both fail. The surplus
    // then stays allocated, but the caller still gets a usable aligned block.
    free_top_for_head(47, 15);
    fw.fail("FreePages", EFI_DEVICE_ERROR);
    UINT64 addr = 0;
    EXPECT_EQ(efi_alloc_pages_capped(95960, &addr, all_ones), EFI_SUCCESS);
    EXPECT_EQ(addr % (64 * KiB), 0u);
    EXPECT_EQ(fw.count("FreePages"), 2u);
}

// ---- release ------------------------------------------------------------------

TEST_F(PagesTest, ReturnFreesTheRoundedSize)
{
    struct {
        UINT64 size, pages;
    } cases[] = {{1, 16}, {64 * KiB, 16}, {64 * KiB + 1, 32}, {95960, 32}};
    for (auto c : cases) {
        UINT64 addr = 0;
        ASSERT_EQ(efi_alloc_pages_capped(c.size, &addr, all_ones), EFI_SUCCESS);
        // Drops the slack releases made during allocation, so the one call counted below is the
        // return itself.
        fw.clear_calls();
        efi_return_pages(c.size, addr);
        auto f = frees();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].address, addr);
        EXPECT_EQ(f[0].pages, c.pages) << c.size;
        EXPECT_EQ(fw.calls("FreePages")[0].status, EFI_SUCCESS);
    }
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(PagesTest, ReturnOfNothingCallsNothing)
{
    efi_return_pages(0, fw.arena_base());
    // A size that could never have been allocated.
    efi_return_pages(all_ones, fw.arena_base());
    // Rounds up to exactly 2^64, which wraps to 0 like the size above it. A release that trusted
    // the wrapped value would no longer match any block.
    efi_return_pages(all_ones - 0xFFFE, fw.arena_base());
    EXPECT_EQ(fw.count("FreePages"), 0u);
}

TEST_F(PagesTest, ReturnIgnoresAFailedRelease)
{
    UINT64 addr = 0;
    ASSERT_EQ(efi_alloc_pages_capped(64 * KiB, &addr, all_ones), EFI_SUCCESS);
    fw.fail("FreePages", EFI_DEVICE_ERROR);
    efi_return_pages(64 * KiB, addr);
    // The release has no status to return, so the fake's list of blocks is the only trace of the
    // failure.
    EXPECT_EQ(fw.outstanding_pages().size(), 1u) << "the block stays allocated";
}

// ---- soft-reserved predicate --------------------------------------------------

TEST_F(PagesTest, SoftReservedIsAvoidedUnlessAllowed)
{
    EXPECT_EQ(efi_must_avoid_soft_reserved(), 1);
    // The option is a global that the predicate reads on each call, so a change takes effect at
    // once.
    opt_no_soft_reserve = 1;
    EXPECT_EQ(efi_must_avoid_soft_reserved(), 0);
}

// ---- lowest fit -----------------------------------------------------------------

struct FloorTest : PagesTest {
    UINT64 base() { return fw.arena_base(); }
};

TEST_F(FloorTest, TakesTheLowestAlignedFitAboveTheFloor)
{
    // Below the floor | hot-pluggable | soft-reserved | too small | the fit
    fw.shape(base(), 256, EfiBootServicesData);
    fw.shape(base() + 2 * MiB, 512, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    fw.shape(base() + 4 * MiB, 512, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP);
    fw.shape(base() + 6 * MiB, 512, EfiBootServicesData);
    // The read-only attribute makes this an entry separate from the single free page below it.
    // Together they are 1 MiB, but entries are judged one at a time, so neither fits.
    fw.shape(base() + 8 * MiB + 4096, 255, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_RO);
    fw.shape(base() + 9 * MiB, 256, EfiBootServicesData);

    UINT64 addr = 0;
    // The floor, 1 MiB + 1, rounds up to 1 MiB + 64 KiB. That leaves 960 KiB of the run that ends
    // at 2 MiB, too little for the request.
    ASSERT_EQ(efi_alloc_pages_from_floor(MiB, 64 * KiB, &addr, base() + MiB + 1), EFI_SUCCESS);
    // The 1 MiB run at base() + 1 MiB would fit but for the floor; the runs
    // after the firmware data are a page short.
    EXPECT_EQ(addr, base() + 10 * MiB);
    auto blocks = fw.outstanding_pages();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, addr);
    EXPECT_EQ(blocks[0].pages, 256u);
    EXPECT_EQ(blocks[0].type, UINT32(EfiLoaderData));
    EXPECT_TRUE(fw.outstanding_pool().empty()) << "snapshot freed";
    efi_return_pages(MiB, addr);

    // Soft-reserved memory counts once allowed.
    opt_no_soft_reserve = 1;
    ASSERT_EQ(efi_alloc_pages_from_floor(MiB, 64 * KiB, &addr, base() + MiB + 1), EFI_SUCCESS);
    // Hot-pluggable memory at 2 MiB is lower and large enough but is still skipped, as the option
    // lifts only the soft-reserved rule.
    EXPECT_EQ(addr, base() + 4 * MiB);
    efi_return_pages(MiB, addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FloorTest, FloorInsideARegionIsRoundedUpToTheAlignment)
{
    UINT64 addr = 0;
    ASSERT_EQ(efi_alloc_pages_from_floor(64 * KiB, 2 * MiB, &addr, base() + 5 * MiB + 1), EFI_SUCCESS);
    // 5 MiB + 1 rounds up to the next 2 MiB boundary. The region itself starts below the floor, so
    // its own start cannot be used.
    EXPECT_EQ(addr, base() + 6 * MiB);
    efi_return_pages(64 * KiB, addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FloorTest, RefusedCandidateMovesOnToTheNextEntry)
{
    fw.shape(base() + MiB, 256, EfiBootServicesData);
    // Refuses only the first candidate, the one at the arena's base.
    fw.fail("AllocatePages", EFI_NOT_FOUND, 1);
    UINT64 addr = 0;
    ASSERT_EQ(efi_alloc_pages_from_floor(64 * KiB, 64 * KiB, &addr, base()), EFI_SUCCESS);
    // The first entry still has aligned room above the refused address, but the walk tries each
    // entry once and goes on past the firmware data to 2 MiB.
    EXPECT_EQ(addr, base() + 2 * MiB);
    EXPECT_EQ(fw.count("AllocatePages"), 2u);
    efi_return_pages(64 * KiB, addr);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FloorTest, NothingSuitableIsNotFound)
{
    UINT64 addr = 0x1234;
    EXPECT_EQ(efi_alloc_pages_from_floor(MiB, 64 * KiB, &addr, fw.arena_end()), EFI_NOT_FOUND);
    // One byte more than the arena holds, so no single entry can be large enough.
    EXPECT_EQ(efi_alloc_pages_from_floor(fw.arena_bytes() + 1, 64 * KiB, &addr, 0), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FloorTest, FloorNearTheTopOfTheAddressSpaceDoesNotWrap)
{
    UINT64 addr = 0x1234;
    // Rounding this floor up to 64 KiB passes 2^64. A wrapped result of 0 would make the lowest
    // free region look acceptable, hence the check that no allocation was tried.
    EXPECT_EQ(efi_alloc_pages_from_floor(MiB, 64 * KiB, &addr, all_ones - 100), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_F(FloorTest, FailuresBeforeTheWalk)
{
    UINT64 addr = 0x1234;
    // A size that wraps when rounded and an alignment that is not a power of two are caught before
    // even the memory map is read.
    EXPECT_EQ(efi_alloc_pages_from_floor(all_ones, 64 * KiB, &addr, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_alloc_pages_from_floor(MiB, 3 * 64 * KiB, &addr, 0), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());

    // The walk needs a pool block for its snapshot, so this failure ends the call before any pages
    // are requested, and its status is passed on.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_alloc_pages_from_floor(MiB, 64 * KiB, &addr, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(fw.no_leaks());
}

} // namespace
