// The fake firmware is the ground every host test stands on: these tests
// hold it to the firmware behaviour the stub relies on.
#include "testing/fake_firmware/fake_firmware.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "arch/arch.h"
#include "firmware/system.h"
#include "testing/arch/arch_host.h"
#include "testing/fake_firmware/callers.h"
#include "testing/fake_firmware/fake_protocols.h"

namespace {

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr EFI_GUID test_guid_a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID test_guid_b = {0xaaaaaaaa, 0xbbbb, 0xcccc, {8, 7, 6, 5, 4, 3, 2, 1}};

// Both accessors go through fw_system_table on every call. After a successful ExitBootServices the
// fake clears the BootServices pointer there, so bs() then returns null and a test that still
// needs the services must save the pointer first.
struct FakeFirmwareTest : FirmwareTest {
    EFI_BOOT_SERVICES *bs() { return fw_system_table->BootServices; }
    EFI_RUNTIME_SERVICES *rt() { return fw_system_table->RuntimeServices; }

    // Reads the map the way the stub does: probe, then read.
    std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN *key_out = nullptr, UINTN *desc_size_out = nullptr)
    {
        // A size of zero makes the first call fail and report the bytes needed. The buffer comes
        // from the host heap and not from the fake's pool, so making it does not alter the map
        // between the two calls.
        UINTN size = 0, key = 0, desc_size = 0;
        UINT32 version = 0;
        EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
        std::vector<uint8_t> buf(size);
        EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key,
                                     &desc_size, &version),
                  EFI_SUCCESS);
        EXPECT_EQ(version, 1u);
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        // Steps by the reported descriptor size, which can be larger than the struct. Using sizeof
        // here would read from the middle of entries as soon as the stride is 48.
        for (UINTN at = 0; at + desc_size <= size; at += desc_size) {
            EFI_MEMORY_DESCRIPTOR d;
            std::memcpy(&d, buf.data() + at, sizeof d);
            out.push_back(d);
        }
        if (key_out)
            *key_out = key;
        if (desc_size_out)
            *desc_size_out = desc_size;
        return out;
    }

    // The address is both input and output of AllocatePages: it carries the limit or exact address
    // in and the result out. For AllocateAnyPages the input does not matter, hence the default of
    // 0.
    EFI_PHYSICAL_ADDRESS alloc(EFI_ALLOCATE_TYPE how, uint32_t type, UINTN pages, EFI_PHYSICAL_ADDRESS where = 0)
    {
        EFI_PHYSICAL_ADDRESS a = where;
        EXPECT_EQ(bs()->AllocatePages(how, EFI_MEMORY_TYPE(type), pages, &a), EFI_SUCCESS);
        return a;
    }
};

// ---- system table --------------------------------------------------------

TEST_F(FakeFirmwareTest, SystemTableIsPublishedWithEveryServiceSlotFilled)
{
    ASSERT_EQ(fw_system_table, fw.system_table());
    EXPECT_EQ(fw_system_table->Hdr.Signature, 0x5453595320494249ull);
    EXPECT_EQ(bs()->Hdr.Signature, 0x56524553544f4f42ull);
    EXPECT_EQ(rt()->Hdr.Signature, 0x56524553544e5552ull);
    EXPECT_NE(fw_system_table->ConOut, nullptr);
    EXPECT_NE(fw_system_table->ConIn, nullptr);
    // Every function slot is set, apart from the three that UEFI leaves
    // reserved or variadic.
    auto *slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(bs()) + sizeof(EFI_TABLE_HEADER));
    // Treats everything after the header as an array of pointers, so the loop covers the whole
    // table without naming each service.
    const size_t n = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
    const size_t reserved = offsetof(EFI_BOOT_SERVICES, Reserved);
    const size_t multi = offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces);
    for (size_t i = 0; i < n; i++) {
        const size_t off = sizeof(EFI_TABLE_HEADER) + i * sizeof(void *);
        // The slot directly after InstallMultipleProtocolInterfaces is its uninstall counterpart,
        // the second of the two variadic services.
        if (off == reserved || off == multi || off == multi + sizeof(void *))
            continue;
        EXPECT_NE(slots[i], nullptr) << "boot services slot at 0x" << std::hex << off;
    }
}

TEST_F(FakeFirmwareTest, UnimplementedServicesAnswerUnsupportedAndAreRecorded)
{
    EFI_HANDLE image = nullptr;
    // A service without an implementation still goes through the recorder, so a caller that uses
    // it by mistake shows up in the call list together with its status.
    EXPECT_EQ(bs()->LoadImage(0, nullptr, nullptr, nullptr, 0, &image), EFI_UNSUPPORTED);
    EXPECT_EQ(rt()->SetTime(nullptr), EFI_UNSUPPORTED);
    ASSERT_EQ(fw.count("LoadImage"), 1u);
    EXPECT_EQ(fw.calls("LoadImage")[0].status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count("SetTime"), 1u);
}

// ---- memory map ------------------------------------------------------------

// A page-by-page model of the map, to compare against after every step.
struct page_model {
    // One memory type for each page, starting at base. Allocating and freeing just rewrites
    // elements, which keeps the model too simple to share a splitting or merging error with the
    // fake.
    uint64_t base;
    std::vector<uint32_t> type;

    std::vector<fake_firmware::region> regions(uint64_t attribute) const
    {
        std::vector<fake_firmware::region> out;
        for (size_t i = 0; i < type.size(); i++) {
            // Neighbouring pages of the same type join into one region. The fake's map is expected
            // to merge in the same way, even across separate allocations of one type.
            if (!out.empty() && out.back().type == type[i])
                out.back().pages++;
            else
                out.push_back({base + i * page, 1, type[i], attribute});
        }
        return out;
    }
};

TEST_F(FakeFirmwareTest, MapFollowsAnyMixOfPageAndPoolAllocationsAndFrees)
{
    // Takes the attribute from the untouched map, so the model does not have to know the fake's
    // default.
    const uint64_t attr = fw.memory_map().at(0).attribute;
    page_model model{fw.arena_base(), std::vector<uint32_t>(fw.arena_bytes() / page, EfiConventionalMemory)};
    // An allocation still to be freed. The pool flag selects FreePool or FreePages, because the
    // fake rejects pool memory given to FreePages.
    struct held {
        uint64_t address, pages;
        bool pool;
    };
    std::vector<held> live;
    // The fixed seed makes each run take the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 rng(12345);
    const uint32_t types[] = {EfiLoaderData, EfiLoaderCode, EfiBootServicesData, EfiACPIReclaimMemory};

    for (int step = 0; step < 400; step++) {
        const UINTN key_before = fw.map_key();
        // 0 allocates pool, 1 allocates pages, and 2 to 4 free something, with 4 trimming a page
        // allocation of more than two pages. With nothing live, each value other than 0 allocates
        // pages.
        const unsigned what = rng() % 5;
        if (what <= 1 || live.empty()) {
            const uint32_t type = types[rng() % 4];
            const uint64_t pages = 1 + rng() % 40;
            if (what == 0) {
                VOID *p = nullptr;
                // Takes 0 to 4095 bytes off a whole number of pages, so the rounded-up count stays
                // the same: two pages less 4095 bytes is 4097 bytes, which still needs two pages.
                const UINTN size = pages * page - rng() % page;
                ASSERT_EQ(bs()->AllocatePool(EFI_MEMORY_TYPE(type), size, &p), EFI_SUCCESS);
                live.push_back({reinterpret_cast<uint64_t>(p), (size + page - 1) / page, true});
            } else {
                // An inclusive limit between 8 and 64 MiB above the arena's base, which scatters
                // the allocations instead of stacking them all at the top.
                EFI_PHYSICAL_ADDRESS a = fw.arena_base() + (rng() % 8 + 1) * (8 << 20) - 1;
                ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EFI_MEMORY_TYPE(type), pages, &a), EFI_SUCCESS);
                live.push_back({a, pages, false});
            }
            const held &h = live.back();
            for (uint64_t i = 0; i < h.pages; i++) {
                // A page the model already counts as used means the fake gave the same memory out
                // twice, so this is checked before the page is marked.
                uint32_t &slot = model.type[(h.address - model.base) / page + i];
                ASSERT_EQ(slot, uint32_t(EfiConventionalMemory)) << "handed out twice at step " << step;
                slot = type;
            }
        } else {
            const size_t pick = rng() % live.size();
            // Taken as a copy, since the erase and push_back below can move or overwrite the
            // element it came from.
            held h = live[pick];
            if (h.pool) {
                ASSERT_EQ(bs()->FreePool(reinterpret_cast<VOID *>(h.address)), EFI_SUCCESS);
                live.erase(live.begin() + pick);
            } else if (h.pages > 2 && what == 4) {
                // Give back the middle and keep both ends, as trimming does.
                ASSERT_EQ(bs()->FreePages(h.address + page, h.pages - 2), EFI_SUCCESS);
                // Frees pages 1 to pages - 2 in the model. For five pages that is 1, 2 and 3, and
                // pages 0 and 4 remain allocated.
                for (uint64_t i = 1; i + 1 < h.pages; i++)
                    model.type[(h.address - model.base) / page + i] = EfiConventionalMemory;
                // The two ends go on as separate one-page allocations, which later steps free in
                // any order.
                live[pick] = {h.address, 1, false};
                live.push_back({h.address + (h.pages - 1) * page, 1, false});
                ASSERT_NE(fw.map_key(), key_before);
                // Skips the freeing below, which would release the ends as well. The comparison
                // with the model is skipped too and is made up for by the next step that reaches
                // it.
                continue;
            } else {
                ASSERT_EQ(bs()->FreePages(h.address, h.pages), EFI_SUCCESS);
                live.erase(live.begin() + pick);
            }
            for (uint64_t i = 0; i < h.pages; i++)
                model.type[(h.address - model.base) / page + i] = EfiConventionalMemory;
        }
        ASSERT_NE(fw.map_key(), key_before) << "step " << step;
        const auto want = model.regions(attr);
        const auto got = fw.memory_map();
        // The sizes must match before the loop, because it indexes both lists with the same
        // counter.
        ASSERT_EQ(got.size(), want.size()) << "step " << step;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].start, want[i].start) << "step " << step << " entry " << i;
            ASSERT_EQ(got[i].pages, want[i].pages) << "step " << step << " entry " << i;
            ASSERT_EQ(got[i].type, want[i].type) << "step " << step << " entry " << i;
        }
    }
    for (const held &h : live) {
        if (h.pool)
            ASSERT_EQ(bs()->FreePool(reinterpret_cast<VOID *>(h.address)), EFI_SUCCESS);
        else
            ASSERT_EQ(bs()->FreePages(h.address, h.pages), EFI_SUCCESS);
    }
    // With everything returned, the fragments must have merged back into one region that covers
    // the whole arena.
    EXPECT_TRUE(fw.no_leaks());
    ASSERT_EQ(fw.memory_map().size(), 1u);
    EXPECT_EQ(fw.memory_map()[0].pages, fw.arena_bytes() / page);
}

TEST_F(FakeFirmwareTest, GetMemoryMapReportsNeededSizeAndDescriptorFormatWhenTooSmall)
{
    // Sixteen pages of another type split the arena in two, so the map needs two descriptors.
    fw.shape(fw.arena_base(), 16, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    UINTN size = sizeof(EFI_MEMORY_DESCRIPTOR); // room for one, two needed
    UINTN key = 0, desc_size = 0;
    UINT32 version = 0;
    EFI_MEMORY_DESCRIPTOR one[1];
    EXPECT_EQ(bs()->GetMemoryMap(&size, one, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(desc_size, sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(bs()->GetMemoryMap(nullptr, one, &key, &desc_size, &version), EFI_INVALID_PARAMETER);
    // Now the size is more than enough, so the null buffer itself is the error. With too small a
    // size, as in read_map's probe, a null buffer is allowed.
    size = 4096;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, LargerDescriptorsAreLaidOutAtTheirStride)
{
    // 48 bytes is 8 more than the struct's 40, as real firmware may do to leave room for later
    // fields.
    fw.set_descriptor_size(48);
    // Eight pages at page 32 cut the arena in three: 32 free pages, the 8 shaped ones, and the
    // rest from page 40 to the end.
    fw.shape(fw.arena_base() + 32 * page, 8, EfiRuntimeServicesCode, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    UINTN desc_size = 0;
    auto map = read_map(nullptr, &desc_size);
    EXPECT_EQ(desc_size, 48u);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].Type, uint32_t(EfiConventionalMemory));
    EXPECT_EQ(map[0].NumberOfPages, 32u);
    EXPECT_EQ(map[1].Type, uint32_t(EfiRuntimeServicesCode));
    EXPECT_EQ(map[1].PhysicalStart, fw.arena_base() + 32 * page);
    EXPECT_EQ(map[1].Attribute, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    EXPECT_EQ(map[2].PhysicalStart, fw.arena_base() + 40 * page);
    EXPECT_EQ(map[2].PhysicalStart + map[2].NumberOfPages * page, fw.arena_end());
}

TEST_F(FakeFirmwareTest, MapKeyMovesOnEveryChangeAndOnlyThen)
{
    UINTN k0 = 0, k1 = 0;
    read_map(&k0);
    read_map(&k1);
    EXPECT_EQ(k0, k1) << "reading the map is no change";
    // Installing and looking up protocols changes no memory, so the key read before must still be
    // current.
    EFI_HANDLE h = fw.install_protocol(nullptr, test_guid_a, &k0);
    VOID *iface = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(h, &test_guid_a, &iface), EFI_SUCCESS);
    EXPECT_EQ(fw.map_key(), k0);

    std::vector<UINTN> keys{fw.map_key()};
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 24, &p), EFI_SUCCESS);
    keys.push_back(fw.map_key());
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    keys.push_back(fw.map_key());
    const EFI_PHYSICAL_ADDRESS a = alloc(AllocateAnyPages, EfiLoaderData, 3);
    keys.push_back(fw.map_key());
    ASSERT_EQ(bs()->FreePages(a, 3), EFI_SUCCESS);
    keys.push_back(fw.map_key());
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_a, &keys), EFI_SUCCESS);
    keys.push_back(fw.map_key());
    // Sorts a copy, since the original order is needed below, where the last key must equal the
    // one a fresh read returns.
    std::vector<UINTN> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a key repeated";
    UINTN now = 0;
    read_map(&now);
    EXPECT_EQ(now, keys.back());
    // A failed call is no change either.
    EFI_PHYSICAL_ADDRESS busy = fw.arena_end();
    // The first address past the arena cannot be allocated. The key staying put shows that only
    // completed changes move it.
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &busy), EFI_NOT_FOUND);
    EXPECT_EQ(fw.map_key(), now);
}

// ---- page allocation ---------------------------------------------------------

TEST_F(FakeFirmwareTest, MaxAddressAllocatesTopDownWithAnInclusiveLimit)
{
    const uint64_t limit = fw.arena_base() + (16 << 20) - 1; // last allowed byte
    // The limit is the last byte of the 16 MiB mark, so four pages end exactly there and start 16
    // KiB lower.
    EXPECT_EQ(alloc(AllocateMaxAddress, EfiLoaderData, 4, limit), fw.arena_base() + (16 << 20) - 4 * page);
    // A limit that is not one below a page boundary cuts to the page below.
    EXPECT_EQ(alloc(AllocateMaxAddress, EfiLoaderData, 1, fw.arena_base() + 10 * page + 5),
              fw.arena_base() + 9 * page);
    // This limit also allows page 9, but the allocation before took it, so the next lower page, 8,
    // is the answer.
    EXPECT_EQ(alloc(AllocateMaxAddress, EfiLoaderData, 1, fw.arena_base() + 10 * page - 1),
              fw.arena_base() + 9 * page - page);
    EXPECT_EQ(alloc(AllocateAnyPages, EfiLoaderData, 2), fw.arena_end() - 2 * page);
    // Only page 0 ends at or below this limit and two pages are asked for, so nothing fits.
    EFI_PHYSICAL_ADDRESS none = fw.arena_base() + page - 1;
    EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &none), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(none, fw.arena_base() + page - 1) << "not written on failure";
    EFI_PHYSICAL_ADDRESS huge = 0;
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, fw.arena_bytes() / page + 1, &huge),
              EFI_OUT_OF_RESOURCES);
}

TEST_F(FakeFirmwareTest, AllocateAddressTakesOnlyFreeBackedConventionalMemory)
{
    const uint64_t base = fw.arena_base();
    fw.shape(base + 64 * page, 16, EfiReservedMemoryType, 0);
    fw.shape(base + 128 * page, 16, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP);
    // This region appears in the map as free memory but lies outside the arena, so no host memory
    // stands behind it and it must not be handed out.
    fw.add_region(fw.arena_end() + (1 << 20), 256, EfiConventionalMemory, EFI_MEMORY_WB);
    fw.add_region(0x10000000, 16, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    alloc(AllocateAddress, EfiLoaderCode, 4, base + 4 * page);

    // The ranges follow from the layout above. Pages 4 to 7 are allocated, so a request for 2 to 5
    // overlaps them, and 60 to 67 runs into the reserved block at 64. Soft-reserved memory is
    // given only to a caller that names its address.
    struct {
        const char *what;
        uint64_t address;
        uint64_t pages;
        EFI_STATUS want;
    } cases[] = {
        {"already allocated", base + 6 * page, 1, EFI_NOT_FOUND},
        {"overlapping an allocation", base + 2 * page, 4, EFI_NOT_FOUND},
        {"reserved", base + 64 * page, 1, EFI_NOT_FOUND},
        {"running into reserved", base + 60 * page, 8, EFI_NOT_FOUND},
        {"not backed by the arena", fw.arena_end() + (1 << 20), 1, EFI_NOT_FOUND},
        {"MMIO", 0x10000000, 1, EFI_NOT_FOUND},
        {"unaligned", base + 200 * page + 8, 1, EFI_NOT_FOUND},
        {"past the arena's end", fw.arena_end() - page, 2, EFI_NOT_FOUND},
        {"soft-reserved, when asked for exactly", base + 128 * page, 16, EFI_SUCCESS},
        {"free conventional", base + 300 * page, 10, EFI_SUCCESS},
    };
    for (const auto &c : cases) {
        EFI_PHYSICAL_ADDRESS a = c.address;
        EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, c.pages, &a), c.want) << c.what;
        if (c.want == EFI_SUCCESS) {
            EXPECT_EQ(a, c.address);
            EXPECT_EQ(fw.type_at(c.address), uint32_t(EfiLoaderCode));
        }
    }
    // The map keeps describing the regions the test laid out.
    EXPECT_EQ(fw.type_at(0x10000000), uint32_t(EfiMemoryMappedIO));
    EXPECT_EQ(fw.type_at(fw.arena_end() + (1 << 20)), uint32_t(EfiConventionalMemory));
}

TEST_F(FakeFirmwareTest, GeneralAllocationsAvoidSoftReservedAndUnbackedMemory)
{
    // Soft-reserved memory at the top, where top-down allocation starts.
    const uint64_t sp_pages = 256;
    // The top 256 pages become soft-reserved. Since general allocation works from the top down, it
    // would land there first unless the attribute is respected.
    fw.shape(fw.arena_end() - sp_pages * page, sp_pages, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP);
    fw.add_region(fw.arena_end() + (64 << 20), 4096, EfiConventionalMemory, EFI_MEMORY_WB);
    const EFI_PHYSICAL_ADDRESS a = alloc(AllocateAnyPages, EfiLoaderData, 8);
    // The eight pages end exactly where the soft-reserved block begins, so only that block was
    // skipped.
    EXPECT_EQ(a, fw.arena_end() - sp_pages * page - 8 * page);
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 100, &p), EFI_SUCCESS);
    EXPECT_LT(reinterpret_cast<uint64_t>(p), fw.arena_end() - sp_pages * page);
}

TEST(FakeFirmwareArena, AReusedArenaStartsAsAFreshOne)
{
    // A fuzzer builds a fake per input; with reuse the next one gets the
    // same pages, zero again wherever the last one handed memory out.
    const fake_firmware::options reuse{.arena_bytes = 4ull << 20, .reuse_arena = true};
    uint64_t base = 0, pages_at = 0, pool_at = 0;
    {
        fake_firmware fw(reuse);
        base = fw.arena_base();
        EFI_PHYSICAL_ADDRESS address = 0;
        ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
        std::memset(reinterpret_cast<void *>(address), 0xA5, 3 * EFI_PAGE_SIZE);
        pages_at = address;
        VOID *pool = nullptr;
        ASSERT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
        std::memset(pool, 0x5A, 100);
        pool_at = reinterpret_cast<uint64_t>(pool);
        // Left allocated: the next fake starts empty all the same.
    }
    fake_firmware fw(reuse);
    EXPECT_EQ(fw.arena_base(), base);
    EXPECT_TRUE(fw.outstanding_pages().empty());
    for (uint64_t at : {pages_at, pool_at}) {
        EFI_PHYSICAL_ADDRESS address = at & ~uint64_t(EFI_PAGE_SIZE - 1);
        ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &address), EFI_SUCCESS);
        const auto *p = reinterpret_cast<const uint8_t *>(address);
        EXPECT_TRUE(std::all_of(p, p + EFI_PAGE_SIZE, [](uint8_t b) { return b == 0; })) << std::hex << address;
    }
}

TEST_F(FakeFirmwareTest, FreePagesRefusesWhatAllocatePagesDidNotHandOut)
{
    const uint64_t base = fw.arena_base();
    fw.shape(base, 8, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    // Code in pages 100 to 103 and data in 104 to 107 touch each other, which lets the cases below
    // cross from one type to the other and run off the end.
    const EFI_PHYSICAL_ADDRESS code = alloc(AllocateAddress, EfiLoaderCode, 4, base + 100 * page);
    alloc(AllocateAddress, EfiLoaderData, 4, base + 104 * page);
    VOID *pool = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 64, &pool), EFI_SUCCESS);

    // Counting from the base, code + 6 pages covers 106 to 109 and leaves the allocation after
    // 107, and code + 2 pages covers 102 to 105 with both types. A bad argument gives
    // EFI_INVALID_PARAMETER; a valid range that was not allocated as asked gives EFI_NOT_FOUND.
    struct {
        const char *what;
        uint64_t address;
        uint64_t pages;
        EFI_STATUS want;
    } cases[] = {
        {"free memory", base + 200 * page, 1, EFI_NOT_FOUND},
        {"firmware runtime data", base, 1, EFI_NOT_FOUND},
        {"pool pages", reinterpret_cast<uint64_t>(pool), 1, EFI_NOT_FOUND},
        {"running past the allocation", code + 6 * page, 4, EFI_NOT_FOUND},
        {"across two memory types", code + 2 * page, 4, EFI_NOT_FOUND},
        {"unaligned", code + 1, 1, EFI_INVALID_PARAMETER},
        {"zero pages", code, 0, EFI_INVALID_PARAMETER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bs()->FreePages(c.address, c.pages), c.want) << c.what;
    EXPECT_EQ(fw.type_at(code), uint32_t(EfiLoaderCode)) << "refusals change nothing";
    EXPECT_EQ(fw.type_at(base), uint32_t(EfiRuntimeServicesData));
    // Head and tail of one allocation can be returned separately.
    EXPECT_EQ(bs()->FreePages(code, 1), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(code + 3 * page, 1), EFI_SUCCESS);
    // The two pages left in the middle are returned last, so all four have gone back in three
    // separate calls.
    EXPECT_EQ(bs()->FreePages(code + page, 2), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(code, 1), EFI_NOT_FOUND) << "double free";
}

TEST_F(FakeFirmwareTest, InvalidAllocationArgumentsAreRefused)
{
    EFI_PHYSICAL_ADDRESS a = 0;
    // Conventional memory is the type of free memory, so it cannot be requested as the type of an
    // allocation.
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiMaxMemoryType, 1, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->AllocatePages(MaxAllocateType, EfiLoaderData, 1, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
    VOID *p = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
    // A stack address is a valid pointer that never came from the pool, so FreePool has to
    // recognise its own blocks.
    int not_pool = 0;
    EXPECT_EQ(bs()->FreePool(&not_pool), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.no_leaks());
}

// ---- pool and leaks -------------------------------------------------------------

TEST_F(FakeFirmwareTest, PoolShowsInTheMapAsItsTypeAndCanBeFreedOnce)
{
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 5000, &p), EFI_SUCCESS);
    const uint64_t a = reinterpret_cast<uint64_t>(p);
    // UEFI promises that pool memory is 8-byte aligned, and callers place structures in it on that
    // basis.
    EXPECT_EQ(a % 8, 0u);
    std::memset(p, 0x5a, 5000); // all of it is usable
    EXPECT_EQ(fw.type_at(a), uint32_t(EfiACPIReclaimMemory));
    EXPECT_EQ(fw.type_at(a + page), uint32_t(EfiACPIReclaimMemory)) << "5000 bytes take two pages";
    auto pool = fw.outstanding_pool();
    ASSERT_EQ(pool.size(), 1u);
    // The report keeps the requested 5000 bytes, although the map shows two whole pages.
    EXPECT_EQ(pool[0].size, 5000u);
    EXPECT_EQ(pool[0].type, uint32_t(EfiACPIReclaimMemory));
    EXPECT_FALSE(fw.no_leaks());
    // The second argument excuses allocations of the listed types, for memory that is meant to
    // stay behind for the kernel.
    EXPECT_TRUE(fw.no_leaks(false, {EfiACPIReclaimMemory}));
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(fw.type_at(a), uint32_t(EfiConventionalMemory));
    EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FakeFirmwareTest, LeakReportNamesPagesAndPoolAndCanExcuseInstalledTables)
{
    const EFI_PHYSICAL_ADDRESS a = alloc(AllocateAnyPages, EfiLoaderCode, 3);
    VOID *table = nullptr, *scratch = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 40, &table), EFI_SUCCESS);
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 40, &scratch), EFI_SUCCESS);
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_a, table), EFI_SUCCESS);
    // Passing true excuses pool blocks that are installed as configuration tables. The three pages
    // and the scratch block still count, so the check fails here.
    auto result = fw.no_leaks(true);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("3 pages"), std::string::npos) << message;
    EXPECT_NE(message.find("40 bytes"), std::string::npos) << message;
    ASSERT_EQ(bs()->FreePages(a, 3), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePool(scratch), EFI_SUCCESS);
    // Only the installed table is left. It passes with the excuse and fails without it in the next
    // check.
    EXPECT_TRUE(fw.no_leaks(true));
    EXPECT_FALSE(fw.no_leaks());
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(FakeFirmwareTest, UseAfterFreeOfArenaMemoryIsCaught)
{
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    // The write goes through a volatile pointer so that the compiler cannot drop it. EXPECT_DEATH
    // runs it in a child process, so the sanitizer's abort does not end the test program.
    EXPECT_DEATH(*static_cast<volatile uint8_t *>(p) = 1, "use-after-poison");
}
#endif

// ---- failure injection and recording ----------------------------------------------

TEST_F(FakeFirmwareTest, InjectedFailuresHitTheChosenCallsAndSkipTheWork)
{
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 2);
    fw.fail_if("AllocatePool", EFI_DEVICE_ERROR, [](const fake_firmware::call &c) { return c.args[1] == 77; });
    const UINTN key = fw.map_key();
    EFI_PHYSICAL_ADDRESS a = 0, b = 0, c = 0;
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, fake_firmware::poison_value);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &c), EFI_SUCCESS);
    VOID *p = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 77, &p), EFI_DEVICE_ERROR);
    EXPECT_TRUE(fake_firmware::is_poison(p));
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 78, &p), EFI_SUCCESS);
    EXPECT_EQ(fw.outstanding_pages().size(), 1u) << "two adjacent single pages";
    EXPECT_EQ(fw.outstanding_pages()[0].pages, 2u);
    EXPECT_EQ(fw.outstanding_pool().size(), 1u);
    EXPECT_EQ(fw.map_key(), key + 3) << "failed calls left the map alone";

    auto allocs = fw.calls("AllocatePages");
    ASSERT_EQ(allocs.size(), 3u);
    EXPECT_EQ(allocs[1].status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(allocs[2].status, EFI_SUCCESS);
    fw.clear_failures();
    fw.fail("FreePool", EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
    fw.clear_failures();
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
}

// What an injected failure writes: every output of the call poisoned, the
// sizes that UEFI defines for EFI_BUFFER_TOO_SMALL kept for that status.
TEST_F(FakeFirmwareTest, InjectedFailuresPoisonEveryOutput)
{
    constexpr uint64_t poison = fake_firmware::poison_value;
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 1);
    std::vector<EFI_MEMORY_DESCRIPTOR> map(4);
    UINTN size = map.size() * sizeof map[0], key = 1, descriptor_size = 2;
    UINT32 version = 3;
    EXPECT_EQ(bs()->GetMemoryMap(&size, map.data(), &key, &descriptor_size, &version), EFI_DEVICE_ERROR);
    EXPECT_EQ(size, poison);
    EXPECT_EQ(key, poison);
    EXPECT_EQ(descriptor_size, poison);
    EXPECT_EQ(version, uint32_t(poison));
    for (const auto &d : map)
        EXPECT_EQ(d.PhysicalStart, poison) << "the map buffer holds poison";

    fw.fail("GetMemoryMap", EFI_BUFFER_TOO_SMALL, 1);
    size = 48;
    EXPECT_EQ(bs()->GetMemoryMap(&size, map.data(), &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 48u) << "the size belongs to EFI_BUFFER_TOO_SMALL";
    EXPECT_EQ(key, poison);

    fw.fail("LocateHandleBuffer", EFI_OUT_OF_RESOURCES, 1);
    UINTN count = 5;
    EFI_HANDLE *handles = nullptr;
    EXPECT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(count, poison);
    EXPECT_TRUE(fake_firmware::is_poison(handles));

    fw.fail("CreateEvent", EFI_INVALID_PARAMETER, 1);
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fake_firmware::is_poison(event));

    fw.set_variable(u"V", efi_protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>::value, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2});
    fw.fail("GetVariable", EFI_DEVICE_ERROR, 1);
    UINT32 attributes = 0;
    UINT8 data[4] = {};
    UINTN data_size = sizeof data;
    EXPECT_EQ(fw.runtime_services()->GetVariable(u"V", &efi_protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>::value,
                                                 &attributes, &data_size, data),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(attributes, uint32_t(poison));
    EXPECT_EQ(data_size, poison);
    EXPECT_EQ(data[0], 0xEF);
    EXPECT_EQ(data[3], 0xDE);

    // Switched off, outputs stay as they were.
    fw.set_poison_failed_outputs(false);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
    VOID *p = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p, nullptr);
}

// Handing a poisoned output back to the firmware fails the test.
TEST_F(FakeFirmwareTest, PoisonHandedBackIsReported)
{
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
    VOID *p = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER), "poison");
    fw.fail("CreateEvent", EFI_OUT_OF_RESOURCES, 1);
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_OUT_OF_RESOURCES);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->CloseEvent(event), EFI_INVALID_PARAMETER), "poison");
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 1);
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_DEVICE_ERROR);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, size + 2 * sizeof(EFI_MEMORY_DESCRIPTOR), &p),
                                      EFI_INVALID_PARAMETER),
                            "poison");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER), "poison");
    EXPECT_FALSE(fw.exited());
}

// The poison checks reach the runtime services and the protocol members
// that take sizes, addresses and mode numbers, not only the boot services.
TEST_F(FakeFirmwareTest, PoisonHandedToRuntimeAndProtocolMembersIsReported)
{
    constexpr uint64_t poison = fake_firmware::poison_value;
    fake_protocols::memory_attributes attributes;
    attributes.install(fw);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *m = &attributes.protocol;
    UINT64 held = 0;
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(m->GetMemoryAttributes(m, poison, page, &held), EFI_INVALID_PARAMETER),
                            "BaseAddress");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(m->GetMemoryAttributes(m, 0x40000000, poison, &held), EFI_INVALID_PARAMETER),
                            "Length");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(m->SetMemoryAttributes(m, poison, page, EFI_MEMORY_RO), EFI_INVALID_PARAMETER),
                            "BaseAddress");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(m->ClearMemoryAttributes(m, 0x40000000, poison, EFI_MEMORY_XP), EFI_INVALID_PARAMETER), "Length");
    EXPECT_TRUE(attributes.ranges.empty()) << "a refused change changed nothing";

    fake_protocols::gop gop{{{640, 480, PixelBltOnly}, {800, 600, PixelBltOnly}}};
    gop.install(fw, false);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(gop.protocol.SetMode(&gop.protocol, uint32_t(poison)), EFI_INVALID_PARAMETER),
                            "ModeNumber");
    EXPECT_EQ(gop.protocol.SetMode(&gop.protocol, 1), EFI_SUCCESS);

    UINTN key = 0;
    read_map(&key);
    ASSERT_EQ(bs()->ExitBootServices(fw.create_handle(), key), EFI_SUCCESS);
    EFI_MEMORY_DESCRIPTOR d[1] = {};
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(rt()->SetVirtualAddressMap(poison, sizeof d[0], 1, d), EFI_INVALID_PARAMETER),
                            "MemoryMapSize");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(rt()->SetVirtualAddressMap(sizeof d, sizeof d[0], uint32_t(poison), d), EFI_INVALID_PARAMETER),
        "DescriptorVersion");
    ASSERT_EQ(fw.virtual_map_calls().size(), 2u);
    EXPECT_TRUE(fw.virtual_map_calls()[0].map.empty()) << "a poisoned size is not read from";
}

// Freeing memory that an installed table points into would leave the table
// pointing at whatever the firmware hands out next: the fake refuses it
// and fails the test, wherever in the block the table points.
TEST_F(FakeFirmwareTest, FreeingMemoryATableStillPointsIntoIsRefused)
{
    VOID *block = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 64, &block), EFI_SUCCESS);
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_a, block), EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->FreePool(block), EFI_INVALID_PARAMETER), "still points into");
    EXPECT_TRUE(fw.pool_info(block).has_value()) << "the refused free kept the block";

    const EFI_PHYSICAL_ADDRESS pages = alloc(AllocateAnyPages, EfiLoaderData, 4);
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_b, reinterpret_cast<VOID *>(pages + 3 * page + 8)),
              EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->FreePages(pages, 4), EFI_INVALID_PARAMETER), "still points into");
    EXPECT_EQ(bs()->FreePages(pages, 3), EFI_SUCCESS) << "pages the table does not point into";
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->FreePages(pages + 3 * page, 1), EFI_INVALID_PARAMETER),
                            "still points into");

    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_a, nullptr), EFI_SUCCESS);
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_b, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(block), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(pages + 3 * page, 1), EFI_SUCCESS);
    EXPECT_TRUE(fw.no_leaks());
}

// fail_at fails the call at one position of the record, whatever its
// service, and no other.
TEST_F(FakeFirmwareTest, FailAtFailsTheCallAtThatPositionOnly)
{
    fw.fail_at(2, EFI_DEVICE_ERROR);
    VOID *p = nullptr;
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(a, 1), EFI_SUCCESS);
    ASSERT_EQ(fw.calls().size(), 5u);
    for (size_t i = 0; i < fw.calls().size(); i++)
        EXPECT_EQ(fw.calls()[i].status, i == 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS) << "call " << i;
}

// With record_callers, each call keeps the stack it was made from, so that a
// test can name the function a call stands in.
__attribute__((noinline)) void allocate_from_a_named_function(EFI_BOOT_SERVICES *bs, VOID **p)
{
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, p), EFI_SUCCESS);
}

TEST(FakeFirmwareCallers, EachCallKeepsTheFunctionsItWasMadeFrom)
{
    VOID *p = nullptr;
    {
        fake_firmware fw{fake_firmware::options{.record_callers = true}};
        allocate_from_a_named_function(fw.boot_services(), &p);
        ASSERT_EQ(fw.boot_services()->FreePool(p), EFI_SUCCESS);
        const auto &calls = fw.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(fake_callers::called_from(calls[0].callers, "allocate_from_a_named_function"));
        EXPECT_FALSE(fake_callers::called_from(calls[1].callers, "allocate_from_a_named_function"));
    }
    EXPECT_TRUE(fake_callers::has_function("allocate_from_a_named_function"));
    EXPECT_FALSE(fake_callers::has_function("no_function_of_this_name"));

    fake_firmware fw{fake_firmware::options{}};
    allocate_from_a_named_function(fw.boot_services(), &p);
    EXPECT_TRUE(fw.calls().at(0).callers.empty()) << "off by default";
    ASSERT_EQ(fw.boot_services()->FreePool(p), EFI_SUCCESS);
}

TEST_F(FakeFirmwareTest, NthFailureCountsFromWhenItIsArmed)
{
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    // One AllocatePool call has already been made, yet number 1 means the next one. A test can
    // therefore arm a failure after its own setup without counting the earlier calls.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
}

TEST_F(FakeFirmwareTest, CallsAreRecordedInOrderWithTheirArguments)
{
    VOID *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 123, &p), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS a = fw.arena_base() + (8 << 20) - 1;
    ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 5, &a), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePages(a, 5), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"AllocatePool", "AllocatePages", "FreePages", "FreePool"}));
    // The names given are a filter only. The result keeps the order of the calls, so FreePool
    // comes last although it is listed first.
    EXPECT_EQ(fw.sequence({"FreePool", "AllocatePool"}), (std::vector<std::string>{"AllocatePool", "FreePool"}));
    const auto pages = fw.calls("AllocatePages").at(0);
    EXPECT_EQ(pages.args[0], uint64_t(AllocateMaxAddress));
    EXPECT_EQ(pages.args[1], uint64_t(EfiLoaderCode));
    EXPECT_EQ(pages.args[2], 5u);
    // AllocatePages overwrites the caller's variable with its result, so the limit can be checked
    // only because the record is taken before the service runs.
    EXPECT_EQ(pages.args[3], fw.arena_base() + (8 << 20) - 1) << "the limit as passed in";
    EXPECT_EQ(fw.calls("FreePages").at(0).args, (std::vector<uint64_t>{a, 5}));
    EXPECT_EQ(fw.calls("AllocatePool").at(0).args[1], 123u);
}

TEST_F(FakeFirmwareTest, GuidArgumentsAreKeptSoFailuresCanTargetOneProtocol)
{
    int a = 0, b = 0;
    fw.install_protocol(nullptr, test_guid_a, &a);
    fw.install_protocol(nullptr, test_guid_b, &b);
    // The predicate checks that the call has a GUID before it looks at it, since not every
    // recorded call carries one.
    fw.fail_if("LocateProtocol", EFI_NOT_FOUND, [](const fake_firmware::call &c) {
        return c.guid && efi_guid_equal(*c.guid, test_guid_b);
    });
    VOID *got = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(&test_guid_a, nullptr, &got), EFI_SUCCESS);
    EXPECT_EQ(bs()->LocateProtocol(&test_guid_b, nullptr, &got), EFI_NOT_FOUND);
    {
        // The record holds a copy: the caller's GUID may be gone by the time
        // the test looks.
        EFI_GUID temporary = test_guid_a;
        // The GUID is changed right after the call. A record holding only a pointer would show the
        // altered value in the check below.
        EXPECT_EQ(bs()->InstallConfigurationTable(&temporary, &a), EFI_SUCCESS);
        temporary.Data1 = 0;
    }
    const auto tables = fw.calls("InstallConfigurationTable");
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_TRUE(tables[0].guid);
    EXPECT_TRUE(efi_guid_equal(*tables[0].guid, test_guid_a));
    EXPECT_FALSE(fw.calls("LocateProtocol")[0].text.size());
}

TEST_F(FakeFirmwareTest, HooksSeeTheCallBeforeTheServiceActs)
{
    std::vector<UINTN> seen_keys;
    // read_map makes two GetMemoryMap calls, a probe and a read, so this hook stores two keys.
    // They differ because the other hook changes the map on each call.
    fw.on_call("GetMemoryMap", [&](fake_firmware &f, const fake_firmware::call &) { seen_keys.push_back(f.map_key()); });
    fw.on_call("GetMemoryMap", [](fake_firmware &f, const fake_firmware::call &) { f.change_map(); });
    UINTN key = 0;
    read_map(&key);
    ASSERT_EQ(seen_keys.size(), 2u);
    EXPECT_EQ(key, fw.map_key()) << "the read reflects the hook's change";
    EXPECT_NE(seen_keys[0], seen_keys[1]);
}

// ---- handles and protocols -----------------------------------------------------------

TEST_F(FakeFirmwareTest, ProtocolLookupsFindWhatIsInstalled)
{
    int a = 1, b = 2, c = 3;
    EFI_HANDLE h1 = fw.install_protocol(nullptr, test_guid_a, &a);
    EFI_HANDLE h2 = fw.install_protocol(nullptr, test_guid_a, &b);
    fw.install_protocol(h2, test_guid_b, &c);
    VOID *got = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(h2, &test_guid_b, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &c);
    // A real handle that lacks the protocol gives EFI_UNSUPPORTED and a null interface, while a
    // pointer that is no handle at all gives EFI_INVALID_PARAMETER.
    EXPECT_EQ(bs()->HandleProtocol(h1, &test_guid_b, &got), EFI_UNSUPPORTED);
    EXPECT_EQ(got, nullptr);
    int bogus;
    EXPECT_EQ(bs()->HandleProtocol(&bogus, &test_guid_a, &got), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->LocateProtocol(&test_guid_a, nullptr, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &a) << "first installed wins";
    const EFI_GUID absent = {0x12345678, 0, 0, {}};
    EXPECT_EQ(bs()->LocateProtocol(&absent, nullptr, &got), EFI_NOT_FOUND);

    UINTN n = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &test_guid_a, nullptr, &n, &handles), EFI_SUCCESS);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(handles[0], h1);
    EXPECT_EQ(handles[1], h2);
    EXPECT_FALSE(fw.no_leaks()) << "the handle buffer is the caller's pool";
    // The handle array is a pool block of exactly two handles, and the caller has to free it.
    ASSERT_TRUE(fw.pool_info(handles));
    EXPECT_EQ(fw.pool_info(handles)->size, 2 * sizeof(EFI_HANDLE));
    EXPECT_EQ(fw.count("AllocatePool"), 0u) << "the firmware's own pool is not a caller's call";
    ASSERT_EQ(bs()->FreePool(handles), EFI_SUCCESS);
    // The failure stays armed while LocateHandleBuffer allocates its result: the firmware's own
    // allocation neither fails nor uses up the count.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1); // meant for the caller's next allocation
    ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &test_guid_a, nullptr, &n, &handles), EFI_SUCCESS);
    ASSERT_EQ(bs()->FreePool(handles), EFI_SUCCESS);
    fw.clear_failures();
    EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &absent, nullptr, &n, &handles), EFI_NOT_FOUND);
    // On failure both outputs are reset, so a caller cannot mistake the count and pointer of the
    // previous lookup for new ones.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(handles, nullptr);

    // A null handle asks for a new one, which is returned through the same variable. Installing
    // the same GUID on that handle again is refused.
    EFI_HANDLE installed = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&installed, &absent, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
    EXPECT_EQ(fw.protocol_on(installed, absent), &a);
    EXPECT_EQ(bs()->InstallProtocolInterface(&installed, &absent, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.no_leaks());
}

// Device path nodes as bytes: type, subtype, length.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, std::vector<uint8_t> body)
{
    // The length counts the 4 header bytes too and is stored low byte first, so a two-byte body
    // gives 6, 0. The high byte is fixed at 0, which limits a body to 251 bytes.
    std::vector<uint8_t> n{type, subtype, uint8_t(body.size() + 4), 0};
    n.insert(n.end(), body.begin(), body.end());
    return n;
}

// Joins the nodes and adds the end-of-path node, which walking code needs in order to stop.
std::vector<uint8_t> path(std::initializer_list<std::vector<uint8_t>> nodes)
{
    std::vector<uint8_t> out;
    for (const auto &n : nodes)
        out.insert(out.end(), n.begin(), n.end());
    const auto end = node(0x7f, 0xff, {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

TEST_F(FakeFirmwareTest, LocateDevicePathPicksTheLongestWholeNodePrefix)
{
    const auto pci = node(1, 1, {0, 2});
    const auto disk = node(4, 1, {1, 2, 3});
    const auto file = node(4, 4, {'a', 0, 0, 0});
    auto controller_path = path({pci});
    auto disk_path = path({pci, disk});
    auto other = path({node(1, 1, {0, 3})});
    int fs = 0, fs2 = 0, fs3 = 0;
    EFI_HANDLE controller = fw.install_protocol(nullptr, fake_firmware::device_path_guid, controller_path.data());
    fw.install_protocol(controller, test_guid_a, &fs);
    EFI_HANDLE volume = fw.install_protocol(nullptr, fake_firmware::device_path_guid, disk_path.data());
    fw.install_protocol(volume, test_guid_a, &fs2);
    EFI_HANDLE unrelated = fw.install_protocol(nullptr, fake_firmware::device_path_guid, other.data());
    fw.install_protocol(unrelated, test_guid_a, &fs3);

    // The controller's path and the volume's path are both prefixes of this one. The volume
    // matches two nodes instead of one, so it must win although the controller was installed
    // first.
    auto wanted = path({pci, disk, file});
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wanted.data());
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(bs()->LocateDevicePath(&test_guid_a, &dp, &found), EFI_SUCCESS);
    EXPECT_EQ(found, volume);
    // The PCI node has 6 bytes and the disk node 7, so the returned path pointer has moved 13
    // bytes and names the part that is still to be resolved.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(dp), wanted.data() + pci.size() + disk.size()) << "left at the file node";

    // A node that merely begins with the handle's bytes does not count.
    auto partial = path({node(1, 1, {0, 2, 9})});
    dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(partial.data());
    EXPECT_EQ(bs()->LocateDevicePath(&test_guid_b, &dp, &found), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->LocateDevicePath(&test_guid_a, &dp, &found), EFI_NOT_FOUND);
    // A failed lookup must not move the caller's path pointer.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(dp), partial.data());
}

TEST_F(FakeFirmwareTest, LoadedImageHelperCarriesTheLoadOptions)
{
    EFI_HANDLE image = fw.add_loaded_image(u"quiet nokaslr");
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    ASSERT_EQ(efi_handle_protocol(image, &li), EFI_SUCCESS);
    ASSERT_EQ(li, fw.loaded_image(image));
    // The text has 13 characters, and the size also covers its NUL, so it is 14 units of two
    // bytes. The next check relies on that NUL.
    EXPECT_EQ(li->LoadOptionsSize, 14u * 2);
    EXPECT_EQ(std::u16string(static_cast<const char16_t *>(li->LoadOptions)), u"quiet nokaslr");
}

TEST_F(FakeFirmwareTest, DisconnectControllerIsRecorded)
{
    EFI_HANDLE h = fw.create_handle();
    EXPECT_EQ(bs()->DisconnectController(h, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(fw.disconnects().size(), 1u);
    EXPECT_EQ(fw.disconnects()[0].controller, h);
    EXPECT_EQ(fw.disconnects()[0].driver, nullptr);
}

TEST_F(FakeFirmwareTest, LessUsedProtocolServicesBehaveAsFirmwareDoes)
{
    int a = 0, b = 0;
    EFI_HANDLE h = fw.install_protocol(nullptr, test_guid_a, &a);
    fw.install_protocol(h, test_guid_b, &b);
    VOID *got = nullptr;
    EXPECT_EQ(bs()->OpenProtocol(h, &test_guid_b, &got, nullptr, nullptr, 2), EFI_SUCCESS);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(bs()->CloseProtocol(h, &test_guid_b, nullptr, nullptr), EFI_SUCCESS);

    EFI_GUID **guids = nullptr;
    UINTN count = 0;
    ASSERT_EQ(bs()->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(efi_guid_equal(*guids[1], test_guid_b));
    // The caller frees only the returned array. The GUIDs it points to stay with the firmware.
    ASSERT_EQ(bs()->FreePool(guids), EFI_SUCCESS);

    EFI_HANDLE buffer[4];
    // Room for half a handle forces the size report. The reported size is then passed straight
    // back in, as a caller with a fitting buffer would do.
    UINTN size = sizeof(EFI_HANDLE) / 2;
    EXPECT_EQ(bs()->LocateHandle(ByProtocol, &test_guid_b, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    ASSERT_EQ(bs()->LocateHandle(ByProtocol, &test_guid_b, nullptr, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer[0], h);

    // Uninstalling needs the matching interface pointer as well as the GUID, so one user cannot
    // remove what another installed.
    EXPECT_EQ(bs()->UninstallProtocolInterface(h, &test_guid_b, &a), EFI_NOT_FOUND) << "wrong interface";
    EXPECT_EQ(bs()->UninstallProtocolInterface(h, &test_guid_b, &b), EFI_SUCCESS);
    EXPECT_EQ(bs()->HandleProtocol(h, &test_guid_b, &got), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(FakeFirmwareTest, MapShapingMistakesFailTheTest)
{
    const EFI_PHYSICAL_ADDRESS a = alloc(AllocateAnyPages, EfiLoaderData, 1);
    // EXPECT_NONFATAL_FAILURE passes only when the statement reports a test failure containing the
    // given text. Here it shows that a wrong layout is reported and not silently applied.
    EXPECT_NONFATAL_FAILURE(fw.shape(a, 1, EfiReservedMemoryType), "allocated");
    EXPECT_NONFATAL_FAILURE(fw.shape(fw.arena_end(), 1, EfiReservedMemoryType), "outside the arena");
    // The region starts one page below the arena and is two pages long, so its second page falls
    // inside.
    EXPECT_NONFATAL_FAILURE(fw.add_region(fw.arena_base() - page, 2, EfiMemoryMappedIO), "overlaps");
    EXPECT_EQ(fw.type_at(a), uint32_t(EfiLoaderData));
}

// ---- configuration tables -----------------------------------------------------------

TEST_F(FakeFirmwareTest, ConfigurationTablesAreAddedReplacedInPlaceAndRemoved)
{
    int t1 = 0, t2 = 0, t3 = 0;
    // Installed first, so guid_b holds slot 0 and the replacement and removal below can be
    // followed by position.
    fw.install_table(test_guid_b, &t3); // one the firmware had already
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_a, &t1), EFI_SUCCESS);
    ASSERT_EQ(fw_system_table->NumberOfTableEntries, 2u);
    EXPECT_TRUE(efi_guid_equal(fw_system_table->ConfigurationTable[1].VendorGuid, test_guid_a));
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_b, &t2), EFI_SUCCESS);
    ASSERT_EQ(fw_system_table->NumberOfTableEntries, 2u);
    EXPECT_EQ(fw_system_table->ConfigurationTable[0].VendorTable, &t2) << "replaced where it was";
    ASSERT_EQ(bs()->InstallConfigurationTable(&test_guid_b, nullptr), EFI_SUCCESS);
    ASSERT_EQ(fw_system_table->NumberOfTableEntries, 1u);
    // Removing slot 0 moves the remaining entry down, so the array stays without gaps up to the
    // count.
    EXPECT_EQ(fw_system_table->ConfigurationTable[0].VendorTable, &t1);
    EXPECT_EQ(bs()->InstallConfigurationTable(&test_guid_b, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.table(test_guid_a), &t1);
    EXPECT_EQ(fw.table(test_guid_b), nullptr);
}

// ---- variables ------------------------------------------------------------------------

TEST_F(FakeFirmwareTest, GetVariableReportsSizeAndAttributesWhenTheBufferIsTooSmall)
{
    const uint32_t attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    fw.set_variable(u"SecureBoot", test_guid_a, attrs, {1});
    fw.set_variable(u"RandomSeed", test_guid_a, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    std::vector<uint8_t>(32, 0xab));
    UINT32 got_attrs = 0;
    UINTN size = 0;
    // One probe with size 0 returns both the needed size and the attributes, so a caller can learn
    // them before it has a buffer.
    EXPECT_EQ(rt()->GetVariable(u"RandomSeed", &test_guid_a, &got_attrs, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(got_attrs, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    uint8_t buf[64] = {};
    size = sizeof buf;
    EXPECT_EQ(rt()->GetVariable(u"RandomSeed", &test_guid_a, nullptr, &size, buf), EFI_SUCCESS);
    // The size goes in as 64 and comes back as the 32 bytes stored. Byte 32 being still 0 shows
    // that nothing was written past the data.
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(buf[31], 0xab);
    EXPECT_EQ(buf[32], 0);
    size = sizeof buf;
    // A variable is identified by name and GUID together, so the same name under another GUID does
    // not exist.
    EXPECT_EQ(rt()->GetVariable(u"SecureBoot", &test_guid_b, nullptr, &size, buf), EFI_NOT_FOUND);
    EXPECT_EQ(rt()->GetVariable(u"SecureBoot", &test_guid_a, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls("GetVariable").at(0).text, u"RandomSeed");
}

TEST_F(FakeFirmwareTest, SetVariableCreatesDeletesAndGuardsAttributes)
{
    const uint32_t bs_nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(rt()->SetVariable(u"X", &test_guid_a, bs_nv, 3, data), EFI_SUCCESS);
    ASSERT_TRUE(fw.get_variable(u"X", test_guid_a));
    EXPECT_EQ(fw.get_variable(u"X", test_guid_a)->data, (std::vector<uint8_t>{1, 2, 3}));
    // The attributes of an existing variable cannot be changed by writing it again; it has to be
    // deleted first.
    EXPECT_EQ(rt()->SetVariable(u"X", &test_guid_a, bs_nv | EFI_VARIABLE_RUNTIME_ACCESS, 3, data),
              EFI_INVALID_PARAMETER);
    // Runtime access without boot-service access is refused, because UEFI requires the second
    // whenever the first is set.
    EXPECT_EQ(rt()->SetVariable(u"Y", &test_guid_a, EFI_VARIABLE_RUNTIME_ACCESS, 3, data), EFI_INVALID_PARAMETER);
    // Attributes and size of zero delete the variable. A second deletion finds nothing and says
    // so.
    EXPECT_EQ(rt()->SetVariable(u"X", &test_guid_a, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(fw.get_variable(u"X", test_guid_a));
    EXPECT_EQ(rt()->SetVariable(u"X", &test_guid_a, 0, 0, nullptr), EFI_NOT_FOUND);
    // A firmware that refuses to delete one particular variable.
    fw.set_variable(u"RandomSeed", test_guid_a, bs_nv, {9});
    // The rule compares the variable's name, so writes to other variables would still succeed. The
    // refused deletion leaves the variable in place.
    fw.fail_if("SetVariable", EFI_WRITE_PROTECTED, [](const fake_firmware::call &c) { return c.text == u"RandomSeed"; });
    EXPECT_EQ(rt()->SetVariable(u"RandomSeed", &test_guid_a, 0, 0, nullptr), EFI_WRITE_PROTECTED);
    EXPECT_TRUE(fw.get_variable(u"RandomSeed", test_guid_a));
}

TEST_F(FakeFirmwareTest, VariableNamesCanBeWalked)
{
    fw.set_variable(u"A", test_guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    fw.set_variable(u"B", test_guid_b, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
    // The empty name starts the walk. After that, name and guid hold the last variable found and
    // tell the service where to go on, so they must not be reset inside the loop.
    CHAR16 name[16] = {};
    EFI_GUID guid{};
    std::vector<std::u16string> seen;
    for (;;) {
        // Set again each time because the service can store the length of the returned name in it,
        // and a short name would then leave too little room for a longer one.
        UINTN size = sizeof name;
        const EFI_STATUS s = rt()->GetNextVariableName(&size, name, &guid);
        if (s == EFI_NOT_FOUND)
            break;
        ASSERT_EQ(s, EFI_SUCCESS);
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"B"}));
}

// ---- leaving boot services -------------------------------------------------------------

TEST_F(FakeFirmwareTest, ExitBootServicesWantsTheCurrentKey)
{
    UINTN key = 0;
    read_map(&key);
    VOID *p = nullptr;
    // This allocation changes the map after the key was read, so the key is stale by the time of
    // the first exit attempt.
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    EFI_HANDLE image = fw.create_handle();
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.exited());
    // Boot services are still there after a refused exit, so the caller can read the map again and
    // retry with the new key.
    read_map(&key);
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited());
    // Index 1 is the second attempt, since the refused one is recorded as well.
    EXPECT_EQ(fw.calls("ExitBootServices").at(1).args, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(image), key}));
}

TEST_F(FakeFirmwareTest, MapCanChangeBehindTheCallersBackBeforeTheExit)
{
    // Arranges one map change just before an exit is processed, so even a key read immediately
    // before the call is out of date.
    fw.change_map_before_exit(1);
    EFI_HANDLE image = fw.create_handle();
    UINTN key = 0;
    const auto before = read_map(&key);
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
    UINTN key2 = 0;
    const auto after = read_map(&key2);
    EXPECT_NE(key2, key);
    EXPECT_NE(after.size(), before.size()) << "the re-read map differs";
    EXPECT_EQ(bs()->ExitBootServices(image, key2), EFI_SUCCESS);
}

TEST_F(FakeFirmwareTest, ExitHookCanAllocateToMakeTheKeyStale)
{
    int runs = 0;
    // The hook runs on every exit attempt but changes the map only on the first two, so the third
    // key holds. A caller that retries just once would not get through this.
    fw.before_exit_boot_services([&](fake_firmware &f) {
        if (runs++ < 2)
            f.change_map();
    });
    EFI_HANDLE image = fw.create_handle();
    UINTN key = 0;
    read_map(&key);
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
    read_map(&key);
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_INVALID_PARAMETER);
    read_map(&key);
    EXPECT_EQ(bs()->ExitBootServices(image, key), EFI_SUCCESS);
    EXPECT_EQ(runs, 3);
}

TEST_F(FakeFirmwareTest, AfterTheExitBootServicesAreGoneAndRuntimeServicesRemain)
{
    // Saved because the exit sets the table's BootServices pointer to null. The calls below stand
    // for code that kept its own pointer and uses it too late.
    EFI_BOOT_SERVICES *saved = bs();
    fw.set_variable(u"Rt", test_guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {7});
    fw.set_variable(u"Bs", test_guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS, {8});
    UINTN key = 0;
    read_map(&key);
    ASSERT_EQ(saved->ExitBootServices(fw.create_handle(), key), EFI_SUCCESS);
    EXPECT_EQ(fw_system_table->BootServices, nullptr);
    EXPECT_EQ(fw_system_table->ConOut, nullptr);
    EXPECT_EQ(fw_system_table->ConIn, nullptr);
    EXPECT_NE(fw_system_table->RuntimeServices, nullptr);
    // The exit changes fields of the table, so its checksum must be computed anew. As UEFI defines
    // it, the CRC field itself counts as zero during the calculation, hence the copy.
    EXPECT_EQ(fw_system_table->Hdr.CRC32, [&] {
        EFI_SYSTEM_TABLE copy = *fw_system_table;
        copy.Hdr.CRC32 = 0;
        return fake_firmware::crc32(&copy, sizeof copy);
    }());

    VOID *p = nullptr;
    // The inner check on the status holds, so the one failure caught here is the fake's own report
    // of the late call.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(saved->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED),
                            "called after ExitBootServices");
    // CopyMem returns nothing, so the reported failure is the only sign that it was called too
    // late.
    EXPECT_NONFATAL_FAILURE(saved->CopyMem(&p, &key, 0), "called after ExitBootServices");
    EFI_HANDLE image = nullptr;
    EXPECT_NONFATAL_FAILURE(saved->LoadImage(0, nullptr, nullptr, nullptr, 0, &image), "called after ExitBootServices");
    EXPECT_NONFATAL_FAILURE(saved->ExitBootServices(nullptr, fw.map_key()), "called after ExitBootServices");

    uint8_t buf[4];
    UINTN size = sizeof buf;
    EXPECT_EQ(rt()->GetVariable(u"Rt", &test_guid_a, nullptr, &size, buf), EFI_SUCCESS);
    size = sizeof buf;
    // After the exit only variables with the runtime attribute can be read. The other one is
    // reported as missing, not as forbidden.
    EXPECT_EQ(rt()->GetVariable(u"Bs", &test_guid_a, nullptr, &size, buf), EFI_NOT_FOUND);
}

TEST_F(FakeFirmwareTest, SetVirtualAddressMapIsRecordedAndOnlyWorksOnceAfterTheExit)
{
    EFI_MEMORY_DESCRIPTOR d[2] = {};
    d[0].Type = EfiRuntimeServicesCode;
    d[0].VirtualStart = 0xffff000000000000ull;
    EXPECT_EQ(rt()->SetVirtualAddressMap(sizeof d, sizeof d[0], 1, d), EFI_UNSUPPORTED) << "before the exit";
    UINTN key = 0;
    read_map(&key);
    ASSERT_EQ(bs()->ExitBootServices(fw.create_handle(), key), EFI_SUCCESS);
    // The count starts here, so the call refused before the exit does not use up the failure.
    fw.fail("SetVirtualAddressMap", EFI_NO_MAPPING, 1);
    EXPECT_EQ(rt()->SetVirtualAddressMap(sizeof d, sizeof d[0], 1, d), EFI_NO_MAPPING);
    ASSERT_EQ(fw.virtual_map_calls().size(), 2u);
    // Index 0 is the call made before the exit. Refused and failed calls are recorded in full,
    // including the map they were given.
    const auto &c = fw.virtual_map_calls()[1];
    EXPECT_EQ(c.map_size, sizeof d);
    EXPECT_EQ(c.descriptor_size, sizeof d[0]);
    EXPECT_EQ(c.descriptor_version, 1u);
    ASSERT_EQ(c.map.size(), sizeof d);
    EFI_MEMORY_DESCRIPTOR copy;
    // The record holds the map as raw bytes, so a descriptor is copied out before its fields are
    // read.
    std::memcpy(&copy, c.map.data(), sizeof copy);
    EXPECT_EQ(copy.VirtualStart, 0xffff000000000000ull);
}

// ---- console, keys and time --------------------------------------------------------

TEST_F(FakeFirmwareTest, ConsoleOutputIsKeptPerCallAndAsUtf8)
{
    auto *out = fw_system_table->ConOut;
    ASSERT_EQ(out->OutputString(out, u"EFI stub: "), EFI_SUCCESS);
    ASSERT_EQ(out->OutputString(out, u"caf\u00e9 \U0001F600\r\n"), EFI_SUCCESS);
    ASSERT_EQ(fw.output_calls().size(), 2u);
    EXPECT_EQ(fw.output_calls()[1], u"caf\u00e9 \U0001F600\r\n");
    EXPECT_EQ(fw.output(), "EFI stub: caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
    // A surrogate without its partner has no UTF-8 form and shows as U+FFFD, three bytes. With the
    // letters around it that makes the five bytes compared below.
    const char16_t lone[] = {u'a', char16_t(0xd800), u'b', 0};
    ASSERT_EQ(out->OutputString(out, lone), EFI_SUCCESS);
    EXPECT_EQ(fw.output().substr(fw.output().size() - 5), "a\xef\xbf\xbd" "b");
    fw.clear_output();
    EXPECT_TRUE(fw.output().empty());
    // Switching the console off clears the error output as well, so code under test cannot fall
    // back to it.
    fw.set_console_out(false);
    EXPECT_EQ(fw_system_table->ConOut, nullptr);
    EXPECT_EQ(fw_system_table->StdErr, nullptr);
}

TEST_F(FakeFirmwareTest, KeyWaitRacesATimerInVirtualTime)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // SetTimer counts in units of 100 ns: 10,000,000 of them are one second, so this is 10 s. The
    // time for queue_key is in microseconds, so the key arrives after 3 s.
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 10'000'000ull * 10), EFI_SUCCESS);
    EFI_EVENT events[2] = {fw_system_table->ConIn->WaitForKey, timer};
    UINTN index = 99;
    fw.queue_key(EFI_INPUT_KEY{0, u'y'}, 3'000'000); // typed after 3 s
    // The wait moves the virtual clock straight to the earliest event, so the test takes no real
    // time and the clock then reads exactly 3 s.
    ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now_us(), 3'000'000u);
    EFI_INPUT_KEY key{};
    ASSERT_EQ(fw_system_table->ConIn->ReadKeyStroke(fw_system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(fw_system_table->ConIn->ReadKeyStroke(fw_system_table->ConIn, &key), EFI_NOT_READY);

    // No key: the timer fires at 10 s.
    ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // The timer still fires at 10 s from when it was set; the key wait in between did not restart
    // it.
    EXPECT_EQ(fw.now_us(), 10'000'000u);
    // Only events made with CreateEvent are counted. The console's own key event is not, so a
    // caller's count can return to 0.
    EXPECT_EQ(fw.open_events(), 1u);
    ASSERT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_EQ(bs()->CloseEvent(timer), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, WaitingOnNothingThatCanFireFailsTheTest)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    EFI_EVENT events[2] = {fw_system_table->ConIn->WaitForKey, timer};
    UINTN index = 0;
    // The timer was never set and no key is queued. Real firmware would hang here, so the fake
    // reports a test failure instead of blocking the run.
    EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(2, events, &index), "wait forever");
    EXPECT_EQ(bs()->WaitForEvent(0, events, &index), EFI_INVALID_PARAMETER);
    bs()->CloseEvent(timer);
}

TEST_F(FakeFirmwareTest, TimersFireOnceOrPeriodicallyAndCanBeCancelled)
{
    EFI_EVENT once = nullptr, tick = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &once), EFI_SUCCESS);
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &tick), EFI_SUCCESS);
    // 500 and 200 units of 100 ns. The periodic timer is first at 200 and 400, the single one
    // comes at 500, and the periodic one follows at 600.
    ASSERT_EQ(bs()->SetTimer(once, TimerRelative, 500), EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(tick, TimerPeriodic, 200), EFI_SUCCESS);
    EXPECT_EQ(bs()->CheckEvent(once), EFI_NOT_READY);
    UINTN index = 9;
    std::vector<std::pair<UINTN, uint64_t>> fired;
    EFI_EVENT both[2] = {once, tick};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
        fired.push_back({index, fw.now_100ns()});
    }
    EXPECT_EQ(fired, (std::vector<std::pair<UINTN, uint64_t>>{{1, 200}, {1, 400}, {0, 500}, {1, 600}}));
    ASSERT_EQ(bs()->SetTimer(tick, TimerCancel, 0), EFI_SUCCESS);
    // The single-shot timer is spent and the periodic one is cancelled, so waiting on it can no
    // longer end.
    EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(1, &tick, &index), "wait forever");
    // Signalling by hand still works on a cancelled timer; cancelling only stops the clock from
    // doing it.
    ASSERT_EQ(bs()->SignalEvent(tick), EFI_SUCCESS);
    EXPECT_EQ(bs()->CheckEvent(tick), EFI_SUCCESS);
    EXPECT_EQ(bs()->CheckEvent(tick), EFI_NOT_READY) << "checking consumes the signal";
    int not_an_event = 0;
    EXPECT_EQ(bs()->SetTimer(&not_an_event, TimerRelative, 1), EFI_INVALID_PARAMETER);
    EFI_EVENT plain = nullptr;
    ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER) << "not a timer event";
    // A notify event without a notify function is refused. The variable keeps the event created
    // before, which the loop below closes.
    EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, 8, nullptr, nullptr, &plain), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->CloseEvent(fw_system_table->ConIn->WaitForKey), EFI_INVALID_PARAMETER);
    for (EFI_EVENT e : {once, tick, plain})
        EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(FakeFirmwareTest, KeysArriveInTimeOrderAndResetDropsOnlyTypedOnes)
{
    auto *in = fw_system_table->ConIn;
    fw.queue_key(EFI_INPUT_KEY{0, u'b'}, 20);
    // Queued second but due earlier, so keys must be ordered by their time and not by the order of
    // these lines.
    fw.queue_key(EFI_INPUT_KEY{0x17, 0}, 10); // Escape, typed first
    fw.queue_key(u'c');                       // now
    EFI_INPUT_KEY k{};
    ASSERT_EQ(in->ReadKeyStroke(in, &k), EFI_SUCCESS);
    EXPECT_EQ(k.UnicodeChar, u'c');
    EXPECT_EQ(in->ReadKeyStroke(in, &k), EFI_NOT_READY) << "the others are still to come";
    ASSERT_EQ(bs()->Stall(15), EFI_SUCCESS);
    // At time 15 Escape has been typed but not read, so the reset discards it. The key due at 20
    // does not exist yet for the console and survives, which leaves one pending.
    ASSERT_EQ(in->Reset(in, 0), EFI_SUCCESS);
    EXPECT_EQ(fw.keys_pending(), 1u);
    // 15 + 5 reaches 20, exactly the time the last key is due, so an event counts as arrived at
    // its own time.
    ASSERT_EQ(bs()->Stall(5), EFI_SUCCESS);
    ASSERT_EQ(in->ReadKeyStroke(in, &k), EFI_SUCCESS);
    EXPECT_EQ(k.UnicodeChar, u'b');
    EXPECT_EQ(in->ReadKeyStroke(in, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, StallAdvancesVirtualTimeAndIsRecorded)
{
    ASSERT_EQ(bs()->Stall(10'000'000), EFI_SUCCESS);
    ASSERT_EQ(bs()->Stall(5), EFI_SUCCESS);
    EXPECT_EQ(fw.stalls(), (std::vector<UINTN>{10'000'000, 5}));
    // The clock adds up the stalls in microseconds: 10,000,000 + 5.
    EXPECT_EQ(fw.now_us(), 10'000'005u);
}

TEST_F(FakeFirmwareTest, CopyAndFillWorkOnOverlappingMemory)
{
    char buf[16] = "abcdefgh";
    // Source and destination overlap by four bytes. A simple forward byte copy would read bytes it
    // had already overwritten and give "abababab".
    bs()->CopyMem(buf + 2, buf, 6);
    EXPECT_STREQ(buf, "ababcdef");
    bs()->SetMem(buf, 3, 'z');
    EXPECT_STREQ(buf, "zzzbcdef");
    EXPECT_EQ(fw.count("CopyMem"), 1u);
    // The value 'z' is recorded as a number after the address and the size, the order in which
    // SetMem takes them.
    EXPECT_EQ(fw.calls("SetMem").at(0).args, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(&buf[0]), 3, 'z'}));
}

// ---- the architecture stand-in ----------------------------------------------------------

TEST_F(FakeFirmwareTest, ArchRecorderLogsMaintenanceInOrderAndCatchesTheJump)
{
    arch_host::set_ctr_el0(0x1234);
    EXPECT_EQ(arch_read_ctr_el0(), 0x1234u);
    EXPECT_EQ(arch_read_clidr_el1(), arch_host::default_clidr_el1);
    arch_clean_invalidate_dcache_line(0x1000);
    arch_clean_invalidate_dcache_line(0x1040);
    arch_dsb_ish();
    arch_invalidate_icache_all_is();
    arch_dsb_ish();
    arch_isb();
    // The two line operations in a row appear as one "dc civac" entry, so the order can be checked
    // without knowing the number of lines. Their addresses are listed separately.
    EXPECT_EQ(arch_host::sequence(),
              (std::vector<std::string>{"dc civac", "dsb ish", "ic ialluis", "dsb ish", "isb"}));
    EXPECT_EQ(arch_host::dcache_lines(), (std::vector<uint64_t>{0x1000, 0x1040}));

    bool after = false;
    // arch_enter_kernel does not return to its caller. The helper runs the function until that
    // call and hands back the arguments, so the statement after the jump must not run.
    const auto j = arch_host::run_until_jump([&] {
        arch_enter_kernel(0x40200000, 0x48000000);
        after = true;
    });
    EXPECT_TRUE(j.happened);
    EXPECT_FALSE(after);
    EXPECT_EQ(j.entry, 0x40200000u);
    EXPECT_EQ(j.x0, 0x48000000u);
    // A function that finishes without jumping is reported as such, so a test can tell the two
    // outcomes apart.
    EXPECT_FALSE(arch_host::run_until_jump([] {}).happened);
}

TEST(FakeFirmwareOptions, ArenaSizeAndDescriptorSizeAreConfigurable)
{
    // Built directly and not through the fixture, because the options have to be given to the
    // constructor.
    fake_firmware fw{fake_firmware::options{.arena_bytes = 8ull << 20, .descriptor_size = 56, .console_in = false}};
    EXPECT_EQ(fw_system_table, fw.system_table());
    EXPECT_EQ(fw.arena_bytes(), 8ull << 20);
    // The base is a multiple of 2 MiB, so tests can work with large alignments as offsets from it.
    EXPECT_EQ(fw.arena_base() % (2 << 20), 0u);
    EXPECT_EQ(fw.system_table()->ConIn, nullptr);
    UINTN size = 0, key = 0, ds = 0;
    UINT32 ver = 0;
    EXPECT_EQ(fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &ds, &ver), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(ds, 56u);
    // The untouched arena is a single region, so the map needs one descriptor of the configured 56
    // bytes.
    EXPECT_EQ(size, 56u);
}

} // namespace
