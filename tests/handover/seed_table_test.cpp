// The random-seed table: its sources (RNG, "RandomSeed", an earlier loader's
// table) and their order, the variable's deletion, the earlier table's
// replacement, the warnings, and that no seed byte is left behind in memory
// that is given up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi/rng.h"
#include "entry/options.h"
#include "firmware/console.h"
#include "handover/seed_table.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

constexpr UINT32 seed_attrs =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr char alloc_warning[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
constexpr char obtain_warning[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Has no line feed at its end, unlike the two above, so it is compared without one when it follows
// them.
constexpr char retain_warning[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Counts upwards from first and wraps after 0xFF. The starting values keep the sources apart: RNG
// bytes run from 0x10 to 0x2F, variable bytes start at 0x40 and an earlier table's at 0x80, so a
// byte in the wrong place shows where it came from.
std::vector<uint8_t> pattern(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(first + i);
    return v;
}

// 32 bytes, the length the stub draws from the RNG.
const std::vector<uint8_t> rng_bytes = pattern(32, 0x10);

bool all_zero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// An RNG that answers per algorithm: RAW first, then the default (NULL).
struct fake_rng {
    // Must stay the first member: GetRNG casts the protocol pointer it receives back to the
    // fake_rng around it.
    EFI_RNG_PROTOCOL protocol{};
    // Status for a draw that names the RAW algorithm; fallback is the status for a draw with a
    // null algorithm.
    EFI_STATUS raw = EFI_SUCCESS;
    EFI_STATUS fallback = EFI_SUCCESS;
    struct draw {
        bool raw;
        UINTN length;
        // Where the draw was told to write. The tests compare it with the table's address to show
        // that the bytes are drawn straight into the block.
        UINT8 *value;
    };
    std::vector<draw> draws;

    fake_rng()
    {
        // A lambda that captures nothing converts to the plain function pointer the protocol
        // needs, so all state has to be reached through self.
        protocol.GetRNG = [](EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                             UINT8 *value) -> EFI_STATUS {
            auto *fake = reinterpret_cast<fake_rng *>(self);
            const bool raw = algorithm != nullptr;
            if (raw)
                EXPECT_TRUE(efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW));
            // Recorded before the answer is chosen, so refused draws count as well.
            fake->draws.push_back({raw, length, value});
            const EFI_STATUS answer = raw ? fake->raw : fake->fallback;
            // Output lands even when the draw fails, as firmware may leave it.
            for (UINTN i = 0; i < length; i++)
                value[i] = i < rng_bytes.size() ? rng_bytes[i] : 0xEE;
            return answer;
        };
    }
};

struct SeedTable : FirmwareTest {
    fake_rng rng;
    // Kept only so that reset() can uninstall the protocol; null means no RNG is offered.
    EFI_HANDLE rng_handle = nullptr;
    // Remembered apart from the installed table: when the stub installs a new table without
    // merging this one, nothing else points to the block and reset() could not free it.
    UINT8 *earlier_block = nullptr;

    void offer_rng() { rng_handle = fw.install_protocol(nullptr, &rng.protocol); }

    // Back to a firmware without RNG, variable, seed table, calls, output,
    // failures or hooks; blocks the last round left are given back.
    void reset()
    {
        fw.clear_failures();
        fw.clear_hooks();
        if (rng_handle)
            fw.uninstall_protocol(rng_handle, efi_protocol_guid<EFI_RNG_PROTOCOL>::value);
        rng_handle = nullptr;
        rng = fake_rng{};
        // The table is withdrawn before its block is freed, as the firmware
        // refuses to free memory that a table still points into.
        void *published = fw.table(SEED_HANDOVER_TABLE_GUID);
        fw.install_table(SEED_HANDOVER_TABLE_GUID, nullptr);
        for (void *block : {published, static_cast<void *>(earlier_block)})
            if (block != nullptr && fw.pool_info(block))
                (void)fw.boot_services()->FreePool(block);
        earlier_block = nullptr;
        (void)fw.runtime_services()->SetVariable(u"RandomSeed", &SEED_HANDOVER_TABLE_GUID, 0, 0, nullptr);
        fw.clear_calls();
        fw.clear_output();
        ASSERT_TRUE(fw.no_leaks());
    }
    void offer_variable(const std::vector<uint8_t> &bytes)
    {
        fw.set_variable(u"RandomSeed", SEED_HANDOVER_TABLE_GUID, seed_attrs, bytes);
    }
    bool variable_exists() const { return fw.get_variable(u"RandomSeed", SEED_HANDOVER_TABLE_GUID).has_value(); }

    // An earlier loader's table in pool, installed under the seed GUID.
    UINT8 *install_earlier(UINT32 count, size_t data_bytes)
    {
        void *block = nullptr;
        // The layout is a 32-bit count followed by the seed bytes. Count and real length are
        // separate parameters, so that a test can install a table whose count does not fit its
        // data.
        EXPECT_EQ(fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + data_bytes, &block), EFI_SUCCESS);
        auto *b = static_cast<UINT8 *>(block);
        std::memcpy(b, &count, 4);
        const std::vector<uint8_t> data = pattern(data_bytes, 0x80);
        // With no data the vector's pointer may be null, which memcpy must not be given even for a
        // length of 0.
        if (data_bytes != 0)
            std::memcpy(b + 4, data.data(), data_bytes);
        fw.install_table(SEED_HANDOVER_TABLE_GUID, block);
        // The allocation made here must not be counted as one of the stub's.
        fw.clear_calls();
        earlier_block = b;
        return b;
    }

    const UINT8 *installed() const { return static_cast<const UINT8 *>(fw.table(SEED_HANDOVER_TABLE_GUID)); }

    // Reads the count and then that many bytes, so a table must be installed and its count must be
    // true. Callers check for the table first or rely on a successful status.
    std::vector<uint8_t> installed_seed() const
    {
        const UINT8 *t = installed();
        UINT32 n;
        std::memcpy(&n, t, 4);
        return std::vector<uint8_t>(t + 4, t + 4 + n);
    }

    // Captures a block's bytes just before the stub gives it back.
    void watch_free(const void *block, std::optional<std::vector<uint8_t>> *seen, size_t bytes)
    {
        // The hook runs before the block is released, while its bytes can still be read. Other
        // blocks are ignored, and seen stays empty if this one is never freed, which lets a test
        // tell "not freed" from "freed and wiped".
        fw.on_call("FreePool", [block, seen, bytes](fake_firmware &, const fake_firmware::call &c) {
            if (c.args[0] == reinterpret_cast<uint64_t>(block)) {
                const auto *p = reinterpret_cast<const uint8_t *>(block);
                *seen = std::vector<uint8_t>(p, p + bytes);
            }
        });
    }
};

// default_only answers RAW with unsupported and the null algorithm with success. raw_refused fails
// RAW with another error, after which no second draw may follow. both_refused fails both draws.
enum class rng_kind { absent, raw, default_only, raw_refused, both_refused };
// The variable is read in two steps, a size probe and the real read. read_fails lets the probe
// pass and fails the second call; delete_fails lets both reads pass and refuses the SetVariable
// that deletes it.
enum class var_kind { absent, used, read_fails, delete_fails };

struct expectation {
    const char *what;
    rng_kind rng;
    var_kind var;
    size_t var_bytes;
    // Count in the earlier table's header; -1 means that no earlier table is installed, which
    // differs from an installed one with count 0.
    int earlier;
    EFI_STATUS status;
    // Which sources must appear in the final seed, as opposed to being merely present.
    bool rng_used, var_used, earlier_merged;
};

TEST_F(SeedTable, SourcesInTheirOrder)
{
    // An earlier table is merged only with a count from 1 to 512, so the rows with 0 and 513 leave
    // it out. In "all three" the seed is 32 RNG bytes, 8 variable bytes and 16 earlier bytes, 56
    // in all; in "variable and earlier, no RNG" it is 5 + 3 = 8.
    const expectation cases[] = {
        {"RNG only", rng_kind::raw, var_kind::absent, 0, -1, EFI_SUCCESS, true, false, false},
        {"RNG default after RAW unsupported", rng_kind::default_only, var_kind::absent, 0, -1, EFI_SUCCESS, true,
         false, false},
        {"variable only", rng_kind::absent, var_kind::used, 64, -1, EFI_SUCCESS, false, true, false},
        {"RNG and variable", rng_kind::raw, var_kind::used, 64, -1, EFI_SUCCESS, true, true, false},
        {"RAW refused: no second try", rng_kind::raw_refused, var_kind::used, 16, -1, EFI_SUCCESS, false, true,
         false},
        {"both algorithms refused", rng_kind::both_refused, var_kind::used, 16, -1, EFI_SUCCESS, false, true,
         false},
        {"deletion refused", rng_kind::raw, var_kind::delete_fails, 64, -1, EFI_SUCCESS, true, false, false},
        {"read fails", rng_kind::raw, var_kind::read_fails, 64, -1, EFI_SUCCESS, true, false, false},
        {"all three", rng_kind::raw, var_kind::used, 8, 16, EFI_SUCCESS, true, true, true},
        {"earlier table of 512", rng_kind::raw, var_kind::absent, 0, 512, EFI_SUCCESS, true, false, true},
        {"earlier table of 513", rng_kind::raw, var_kind::absent, 0, 513, EFI_SUCCESS, true, false, false},
        {"earlier table of 0", rng_kind::raw, var_kind::absent, 0, 0, EFI_SUCCESS, true, false, false},
        {"variable and earlier, no RNG", rng_kind::absent, var_kind::used, 5, 3, EFI_SUCCESS, false, true, true},
    };
    for (const expectation &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Only an unsupported RAW leads to a second draw, so default_only and both_refused share
        // EFI_UNSUPPORTED here and differ in the fallback status below.
        rng.raw = c.rng == rng_kind::raw ? EFI_SUCCESS
                  : c.rng == rng_kind::raw_refused ? EFI_DEVICE_ERROR
                                                   : EFI_UNSUPPORTED;
        rng.fallback = c.rng == rng_kind::both_refused ? EFI_NOT_READY : EFI_SUCCESS;
        if (c.rng != rng_kind::absent)
            offer_rng();
        const std::vector<uint8_t> var = pattern(c.var_bytes, 0x40);
        if (c.var != var_kind::absent)
            offer_variable(var);
        UINT8 *earlier = nullptr;
        // The -1 has to be caught before the cast, which would turn it into a huge size.
        const size_t earlier_data = c.earlier < 0 ? 0 : std::min<size_t>(size_t(c.earlier), 520);
        if (c.earlier >= 0)
            earlier = install_earlier(UINT32(c.earlier), earlier_data);
        const std::vector<uint8_t> earlier_bytes = pattern(earlier_data, 0x80);
        // Call 1 is the size probe, call 2 the read into the table.
        if (c.var == var_kind::read_fails)
            fw.fail("GetVariable", EFI_DEVICE_ERROR, 2);
        if (c.var == var_kind::delete_fails)
            fw.fail("SetVariable", EFI_WRITE_PROTECTED);
        // The hook writes to this local. That works across cases because reset() removes the hook
        // before it frees anything.
        std::optional<std::vector<uint8_t>> earlier_at_free;
        if (earlier)
            watch_free(earlier, &earlier_at_free, 4 + earlier_data);

        EXPECT_EQ(efi_publish_seed_table(), c.status);

        // The seed is always put together in the order RNG, variable, earlier table. A source that
        // failed leaves no gap: the next one starts where the last successful one ended.
        std::vector<uint8_t> expected;
        if (c.rng_used)
            expected.insert(expected.end(), rng_bytes.begin(), rng_bytes.end());
        if (c.var_used)
            expected.insert(expected.end(), var.begin(), var.end());
        if (c.earlier_merged)
            expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.end());
        ASSERT_NE(installed(), nullptr);
        // The merged seed goes into a new block; the earlier one is never extended in place.
        EXPECT_NE(installed(), earlier);
        EXPECT_EQ(installed_seed(), expected);

        // The block has room for every source found before any was read.
        const size_t room = (c.rng != rng_kind::absent ? 32 : 0) + (c.var != var_kind::absent ? c.var_bytes : 0) +
                            (c.earlier > 0 && c.earlier <= 512 ? size_t(c.earlier) : 0);
        auto info = fw.pool_info(installed());
        ASSERT_TRUE(info.has_value());
        // The size is fixed before any source is read, so a failed source still has its room. With
        // RAW refused and a 16-byte variable the block has 4 + 32 + 16 = 52 bytes, while the count
        // says 16.
        EXPECT_EQ(info->size, 4 + room);
        EXPECT_EQ(info->type, EfiACPIReclaimMemory);
        // What did not count is zero, not a leftover of its source (the
        // rest of the block past the seed is whatever the pool held).
        const UINT8 *seed = installed() + 4;
        // The variable's bytes were meant to follow the RNG's, so with the RNG used the area
        // starts at seed offset 32 and is 64 bytes long in these rows.
        if (c.var == var_kind::read_fails || c.var == var_kind::delete_fails)
            EXPECT_TRUE(all_zero(seed + (c.rng_used ? 32 : 0), c.var_bytes)) << "variable area";
        // The failed draw wrote 32 bytes at the start and the later sources then overwrote part of
        // them. With a 16-byte variable, seed bytes 16 to 31 still belong to the draw and must be
        // zero; with 32 bytes or more gathered nothing of it could remain.
        if (c.rng != rng_kind::absent && !c.rng_used && expected.size() < 32)
            EXPECT_TRUE(all_zero(seed + expected.size(), 32 - expected.size())) << "failed draw's output";

        // The variable is gone exactly when its bytes were used.
        if (c.var != var_kind::absent)
            EXPECT_EQ(variable_exists(), !c.var_used);
        // The deletion is a single SetVariable with attributes, size and data all 0, and no other
        // write is made.
        if (c.var == var_kind::used) {
            auto sets = fw.calls("SetVariable");
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0].text, u"RandomSeed");
            EXPECT_EQ(sets[0].args[2], 0u) << "attributes";
            EXPECT_EQ(sets[0].args[3], 0u) << "size";
            EXPECT_EQ(sets[0].args[4], 0u) << "data";
        }
        // A variable whose bytes could not be read must not be deleted, or its seed would be lost
        // unused.
        if (c.var == var_kind::read_fails)
            EXPECT_EQ(fw.count("SetVariable"), 0u);

        // An earlier table is wiped and freed only when merged.
        if (earlier) {
            if (c.earlier_merged) {
                // Stops here if the block was never freed, since the lines below look inside the
                // captured bytes.
                ASSERT_TRUE(earlier_at_free.has_value());
                // The count is compared as little-endian bytes: 16 is 10 00 00 00 and 512 is 00 02
                // 00 00 in hex.
                EXPECT_EQ(std::vector<uint8_t>(earlier_at_free->begin(), earlier_at_free->begin() + 4),
                          std::vector<uint8_t>({uint8_t(c.earlier), uint8_t(c.earlier >> 8), 0, 0}))
                    << "its count stays";
                EXPECT_TRUE(all_zero(earlier_at_free->data() + 4, earlier_data)) << "its seed is wiped";
                EXPECT_FALSE(fw.pool_info(earlier).has_value());
            } else {
                // A table that was not merged is no longer the installed one, but its memory and
                // its bytes are left untouched.
                EXPECT_FALSE(earlier_at_free.has_value());
                ASSERT_TRUE(fw.pool_info(earlier).has_value());
                EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 4 + earlier_data), earlier_bytes);
            }
        }
        // One failed source brings no warning as long as another one gave some seed.
        EXPECT_EQ(fw.output(), "");
    }
}

TEST_F(SeedTable, RngIsAskedForRawThenDefault)
{
    struct draw_case {
        const char *what;
        EFI_STATUS raw, fallback;
        std::vector<bool> draws; // raw?
    };
    // No variable is offered, so in the last row nothing is gathered and the block is freed
    // instead of installed. That is why the block's address is taken from the recorded calls and
    // not from the installed table.
    const draw_case cases[] = {
        {"RAW works", EFI_SUCCESS, EFI_SUCCESS, {true}},
        {"RAW unsupported", EFI_UNSUPPORTED, EFI_SUCCESS, {true, false}},
        {"RAW fails otherwise", EFI_DEVICE_ERROR, EFI_SUCCESS, {true}},
    };
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        rng.raw = c.raw;
        rng.fallback = c.fallback;
        offer_rng();

        (void)efi_publish_seed_table();

        // The block: installed, or given back when nothing was drawn.
        const uint64_t block = fw.count("InstallConfigurationTable") ? fw.calls("InstallConfigurationTable")[0].args[1]
                                                                     : fw.calls("FreePool").at(0).args[0];
        // Must match before the loop indexes both lists.
        ASSERT_EQ(rng.draws.size(), c.draws.size());
        for (size_t i = 0; i < c.draws.size(); i++) {
            EXPECT_EQ(rng.draws[i].raw, c.draws[i]);
            EXPECT_EQ(rng.draws[i].length, 32u);
            // Both draws go to the same place, right after the count, so the second overwrites
            // whatever the refused one left.
            EXPECT_EQ(reinterpret_cast<uint64_t>(rng.draws[i].value), block + 4);
        }
    }
}

// The variable is read into its place in the table, after the RNG bytes
// when they were drawn and at the start when they were not.
TEST_F(SeedTable, VariableIsReadIntoTheTable)
{
    for (bool rng_works : {true, false}) {
        SCOPED_TRACE(rng_works ? "after the RNG bytes" : "RNG failed");
        reset();
        rng.raw = rng_works ? EFI_SUCCESS : EFI_DEVICE_ERROR;
        offer_rng();
        offer_variable(pattern(24, 0x40));

        ASSERT_EQ(efi_publish_seed_table(), EFI_SUCCESS);

        auto reads = fw.calls("GetVariable");
        // First the probe for the size, with no buffer, then the read with exactly the size the
        // probe reported.
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].text, u"RandomSeed");
        EXPECT_TRUE(efi_guid_equal(*reads[0].guid, SEED_HANDOVER_TABLE_GUID));
        EXPECT_EQ(reads[0].args[2], 0u) << "no attributes";
        EXPECT_EQ(reads[0].args[4], 0u) << "no buffer";
        EXPECT_EQ(reads[0].args[5], 0u) << "size 0 on entry";
        EXPECT_EQ(reads[1].args[2], 0u);
        EXPECT_EQ(reads[1].args[5], 24u);
        // Argument 4 is the data pointer. After a good draw the variable lands at 4 + 32 = 36
        // bytes into the block and the seed is 32 + 24 = 56 bytes; after a failed draw it lands at
        // 4 and the seed is 24 bytes.
        EXPECT_EQ(reads[1].args[4], reinterpret_cast<uint64_t>(installed()) + 4 + (rng_works ? 32 : 0));
        EXPECT_EQ(installed_seed().size(), rng_works ? 56u : 24u);
        // Holds although the new table's block is still allocated, since that block is installed.
        EXPECT_TRUE(fw.no_leaks(true));
    }
}

// A size probe that fails leaves no size: the RNG's seed is published
// alone and the variable stays for a later boot.
TEST_F(SeedTable, FailedSizeProbeCountsAsNoVariable)
{
    for (EFI_STATUS probe : {EFI_DEVICE_ERROR, EFI_NOT_FOUND}) {
        SCOPED_TRACE(probe);
        reset();
        offer_rng();
        offer_variable(pattern(24, 0x40));
        ASSERT_TRUE(fw.poison_failed_outputs());
        fw.fail("GetVariable", probe, 1);

        ASSERT_EQ(efi_publish_seed_table(), EFI_SUCCESS);

        EXPECT_EQ(fw.count("GetVariable"), 1u);
        EXPECT_EQ(fw.count("SetVariable"), 0u);
        EXPECT_EQ(installed_seed().size(), 32u);
        EXPECT_TRUE(variable_exists());
        EXPECT_TRUE(fw.no_leaks(true));
    }
}

TEST_F(SeedTable, NoSourceLeavesEverythingAlone)
{
    // An earlier table alone is no reason to build a new one: it would only be copied. The stub
    // stops with EFI_NOT_FOUND before it allocates, and the table stays installed with its bytes
    // unchanged.
    UINT8 *earlier = install_earlier(16, 16);
    EXPECT_EQ(efi_publish_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 20), pattern(16, 0x80));
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks(true));
}

// A LocateProtocol that succeeds without an interface is no RNG, and the
// status returned must not claim a table.
TEST_F(SeedTable, RngFoundWithoutInterfaceIsNoRng)
{
    fw.install_protocol(nullptr, efi_protocol_guid<EFI_RNG_PROTOCOL>::value, nullptr);
    EXPECT_EQ(efi_publish_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), nullptr);

    // With a variable present the table is built, and its seed holds just the 8 variable bytes,
    // with nothing in front for the unusable RNG.
    offer_variable(pattern(8, 0x40));
    EXPECT_EQ(efi_publish_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), pattern(8, 0x40));
}

TEST_F(SeedTable, PoolFailureKeepsVariableAndEarlierTable)
{
    offer_rng();
    offer_variable(pattern(8, 0x40));
    // There is no reset between the rounds: the second one also relies on the first having kept
    // the variable.
    for (bool with_earlier : {false, true}) {
        SCOPED_TRACE(with_earlier ? "with an earlier table" : "alone");
        UINT8 *earlier = with_earlier ? install_earlier(4, 4) : nullptr;
        fw.clear_output();
        // Set after install_earlier(), whose own allocation has to succeed.
        fw.fail("AllocatePool", EFI_DEVICE_ERROR, 1);

        EXPECT_EQ(efi_publish_seed_table(), EFI_DEVICE_ERROR);

        auto allocs = fw.calls("AllocatePool");
        ASSERT_EQ(allocs.size(), 1u);
        EXPECT_EQ(allocs[0].args[0], UINT64(EfiACPIReclaimMemory));
        // 4 + 32 + 8 = 44 bytes, or 48 with the earlier table. All sources are sized before the
        // allocation.
        EXPECT_EQ(allocs[0].args[1], 4u + 32 + 8 + (with_earlier ? 4 : 0));
        // No seed is drawn or read until there is a block to hold it, so a failed allocation uses
        // up nothing.
        EXPECT_TRUE(rng.draws.empty());
        EXPECT_EQ(fw.count("GetVariable"), 1u) << "only the probe";
        EXPECT_TRUE(variable_exists());
        EXPECT_EQ(installed(), earlier);
        // The second warning appears only when there is an earlier table to retain.
        EXPECT_EQ(fw.output(), with_earlier ? std::string(alloc_warning) + retain_warning : alloc_warning);
        fw.clear_calls();
    }
    // The last warning has no line feed: the next message continues its line.
    efi_log_message(log_level_warning "next\n");
    EXPECT_EQ(fw.output(), std::string(alloc_warning) + retain_warning + "EFI stub: next\r\n");
}

// Nothing gathered: the block is wiped and freed, the status is the last
// source's failure.
TEST_F(SeedTable, NothingGathered)
{
    struct empty_case {
        const char *what;
        bool rng;
        EFI_STATUS raw;
        var_kind var;
        // The sources are tried in the order RNG, variable, so a variable failure replaces the
        // RNG's status. The differing codes show this: the RNG gives EFI_DEVICE_ERROR, the read
        // EFI_ABORTED.
        EFI_STATUS expected;
    };
    const empty_case cases[] = {
        {"RNG fails, no variable", true, EFI_DEVICE_ERROR, var_kind::absent, EFI_DEVICE_ERROR},
        {"RNG fails, variable read fails", true, EFI_DEVICE_ERROR, var_kind::read_fails, EFI_ABORTED},
        {"no RNG, deletion refused", false, EFI_SUCCESS, var_kind::delete_fails, EFI_WRITE_PROTECTED},
        {"no RNG, read fails", false, EFI_SUCCESS, var_kind::read_fails, EFI_ABORTED},
    };
    for (bool with_earlier : {false, true}) {
        for (const empty_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_earlier ? ", earlier table" : ""));
            reset();
            rng.raw = c.raw;
            if (c.rng)
                offer_rng();
            if (c.var != var_kind::absent)
                offer_variable(pattern(40, 0x40));
            UINT8 *earlier = with_earlier ? install_earlier(8, 8) : nullptr;
            if (c.var == var_kind::read_fails)
                fw.fail("GetVariable", EFI_ABORTED, 2);
            if (c.var == var_kind::delete_fails)
                fw.fail("SetVariable", EFI_WRITE_PROTECTED);
            std::optional<std::vector<uint8_t>> at_free;
            // Room for every source present, whether or not it was read. The first row with an
            // earlier table needs 4 + 32 + 0 + 8 = 44 bytes.
            const size_t block_bytes = 4 + (c.rng ? 32 : 0) + (c.var != var_kind::absent ? 40 : 0) +
                                       (with_earlier ? 8 : 0);
            // Not limited to one block, unlike watch_free(), because the stub's new block is the
            // only one that may be freed here. The earlier table stays installed.
            fw.on_call("FreePool", [&at_free, block_bytes](fake_firmware &, const fake_firmware::call &f) {
                const auto *p = reinterpret_cast<const uint8_t *>(f.args[0]);
                at_free = std::vector<uint8_t>(p, p + block_bytes);
            });

            EXPECT_EQ(efi_publish_seed_table(), c.expected);

            ASSERT_TRUE(at_free.has_value());
            // Covers the count as well as the seed area, so failed draws and the undeleted
            // variable's bytes leave nothing behind in the pool.
            EXPECT_TRUE(all_zero(at_free->data(), block_bytes)) << "wiped before it was freed";
            // An earlier table is not enough to call the result a success, even though room for it
            // was reserved.
            EXPECT_EQ(installed(), earlier);
            EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
            if (c.var != var_kind::absent)
                EXPECT_TRUE(variable_exists());
            EXPECT_EQ(fw.output(), with_earlier ? std::string(obtain_warning) + retain_warning : obtain_warning);
            EXPECT_TRUE(fw.no_leaks(true));
        }
    }
}

TEST_F(SeedTable, InstallFailureKeepsTheEarlierTable)
{
    offer_rng();
    offer_variable(pattern(8, 0x40));
    UINT8 *earlier = install_earlier(6, 6);
    // Set after install_earlier(), and it makes the last step fail, when all three sources have
    // already been gathered.
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    std::optional<std::vector<uint8_t>> at_free;
    fw.on_call("FreePool", [&at_free](fake_firmware &, const fake_firmware::call &f) {
        const auto *p = reinterpret_cast<const uint8_t *>(f.args[0]);
        at_free = std::vector<uint8_t>(p, p + 4 + 32 + 8 + 6);
    });

    EXPECT_EQ(efi_publish_seed_table(), EFI_OUT_OF_RESOURCES);

    ASSERT_EQ(fw.count("FreePool"), 1u);
    // The block given back is the one whose installation was refused, not the earlier table.
    EXPECT_EQ(fw.calls("FreePool")[0].args[0], fw.calls("InstallConfigurationTable")[0].args[1]);
    ASSERT_TRUE(at_free.has_value());
    // The capture spans the whole block, 4 + 32 + 8 + 6 = 50 bytes.
    EXPECT_TRUE(all_zero(at_free->data(), at_free->size()));
    EXPECT_EQ(installed(), earlier);
    // The earlier table may be wiped and freed only after the new one is installed. Done sooner, a
    // refused installation would leave the system table pointing at an erased or freed seed.
    EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 10), pattern(6, 0x80));
    EXPECT_FALSE(variable_exists()) << "deleted before the install was tried";
    EXPECT_EQ(fw.output(), std::string(obtain_warning) + retain_warning);
    EXPECT_TRUE(fw.no_leaks(true));
}

// A deletion that is refused leaves the read bytes zeroed in the table.
TEST_F(SeedTable, RefusedDeletionWipesTheReadBytes)
{
    offer_rng();
    offer_variable(pattern(48, 0x40));
    // Limits the refusal to this variable, so writes to other names would still pass.
    fw.fail_if("SetVariable", EFI_WRITE_PROTECTED, [](const fake_firmware::call &c) { return c.text == u"RandomSeed"; });
    ASSERT_EQ(efi_publish_seed_table(), EFI_SUCCESS);
    // The count covers only the 32 RNG bytes; the variable's bytes are not used because the same
    // seed could be read again on the next boot.
    EXPECT_EQ(installed_seed(), rng_bytes);
    // 36 is the count's 4 bytes plus the 32 RNG bytes, which is where the variable was read to.
    EXPECT_TRUE(all_zero(installed() + 36, 48));
    EXPECT_TRUE(variable_exists());
}

// ---- sizes from the firmware --------------------------------------------

TEST(SeedTableRequest, SizesThatCannotBeMet)
{
    struct request_case {
        // 64 bits wide, like the size the firmware reports, so that the limit is checked before
        // anything is cut to 32 bits.
        UINT64 variable;
        UINT32 rng, earlier;
        UINT64 expected;
    };
    // An accepted request is the sum plus 4 for the count: 64 + 32 + 512 + 4 = 612. The last rows
    // would look harmless after wrapping: (2^32 + 8) + 32 cut to 32 bits is 40, and (2^64 - 32) +
    // 32 is 0 in 64 bits. They must be refused by comparing before adding or by an equally exact
    // check.
    const request_case cases[] = {
        {0, 32, 0, 36},
        {64, 0, 0, 68},
        {64, 32, 512, 612},
        // The request with its count is a signed 32-bit size: 4 + room
        // may not pass 2^31 - 1.
        {0x7FFFFFFB - 32 - 512, 32, 512, 0x7FFFFFFF},
        {0x7FFFFFFC - 32 - 512, 32, 512, seed_request_too_large},
        {0x7FFFFFFF - 32 - 512, 32, 512, seed_request_too_large},
        {0x7FFFFFFB, 0, 0, 0x7FFFFFFF},
        {0x7FFFFFFC, 0, 0, seed_request_too_large},
        {0x7FFFFFFF, 0, 0, seed_request_too_large},
        {0x80000000, 0, 0, seed_request_too_large},
        {1ull << 32, 0, 0, seed_request_too_large},
        {(1ull << 32) + 8, 32, 0, seed_request_too_large},
        {~0ull, 32, 512, seed_request_too_large},
        {~0ull - 31, 32, 0, seed_request_too_large},
    };
    for (const request_case &c : cases)
        EXPECT_EQ(efi_seed_table_request(c.variable, c.rng, c.earlier), c.expected) << c.variable;
}

// A variable size the firmware reports that no pool can hold: the request is
// refused, nothing is read, the variable stays.
TEST_F(SeedTable, HugeVariableSizeIsRefused)
{
    // Beyond 32 bits; and one whose 32 RNG bytes and count just pass 2^31 - 1.
    for (UINTN reported : {UINTN((1ull << 32) + 8), UINTN(0x7FFFFFFC - 32)}) {
        SCOPED_TRACE(reported);
        reset();
        offer_rng();
        // A probe that reports a size no table can hold (an injected
        // EFI_BUFFER_TOO_SMALL keeps the size the hook wrote).
        fw.on_call("GetVariable", [reported](fake_firmware &, const fake_firmware::call &c) {
            *reinterpret_cast<UINTN *>(c.args[3]) = reported;
        });
        fw.fail("GetVariable", EFI_BUFFER_TOO_SMALL, 1);
        EXPECT_EQ(efi_publish_seed_table(), EFI_OUT_OF_RESOURCES);
        auto allocs = fw.calls("AllocatePool");
        ASSERT_EQ(allocs.size(), 1u);
        EXPECT_EQ(allocs[0].args[1], seed_request_too_large);
        EXPECT_TRUE(rng.draws.empty());
        EXPECT_EQ(fw.count("GetVariable"), 1u);
        EXPECT_EQ(fw.output(), alloc_warning);
        EXPECT_TRUE(fw.no_leaks());
    }
}

// The earlier table's count is compared without sign: a count with its top
// bit set is far too large, not negative.
TEST_F(SeedTable, EarlierCountIsUnsigned)
{
    for (UINT32 count : {0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        reset();
        offer_rng();
        // Only 8 bytes really follow the count. Code that trusted the count would read, wipe or
        // copy far past the block.
        UINT8 *earlier = install_earlier(count, 8);

        ASSERT_EQ(efi_publish_seed_table(), EFI_SUCCESS);

        EXPECT_EQ(installed_seed(), rng_bytes);
        // 4 + 32: no room was set aside for the earlier table.
        EXPECT_EQ(fw.pool_info(installed())->size, 36u);
        ASSERT_TRUE(fw.pool_info(earlier).has_value()) << "not freed";
        EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 12), pattern(8, 0x80)) << "not wiped";
    }
}

// The retaining warning follows a failure whenever an earlier table is
// installed, merged or not; all three warnings are warnings, hidden at a
// threshold of 4 and shown at the default.
TEST_F(SeedTable, WarningsAndTheirLevel)
{
    enum class failure { pool, nothing_gathered };
    struct warning_case {
        const char *what;
        failure fails;
        // Counts 0 and 513 are never merged but still bring the retaining warning, because the
        // table stays installed all the same.
        int earlier; // count of an earlier table, -1: none
        INT32 threshold;
        std::string shown;
    };
    const std::string pool_retain = std::string(alloc_warning) + retain_warning;
    const std::string obtain_retain = std::string(obtain_warning) + retain_warning;
    const warning_case cases[] = {
        {"pool, no earlier table", failure::pool, -1, 5, alloc_warning},
        {"pool, earlier merged", failure::pool, 8, 5, pool_retain},
        {"pool, earlier of 0", failure::pool, 0, 5, pool_retain},
        {"pool, earlier of 513", failure::pool, 513, 5, pool_retain},
        {"pool, threshold 4", failure::pool, 8, 4, ""},
        {"nothing, no earlier table", failure::nothing_gathered, -1, 5, obtain_warning},
        {"nothing, earlier merged", failure::nothing_gathered, 8, 5, obtain_retain},
        {"nothing, earlier of 0", failure::nothing_gathered, 0, 5, obtain_retain},
        {"nothing, earlier of 513", failure::nothing_gathered, 513, 5, obtain_retain},
        {"nothing, threshold 4", failure::nothing_gathered, 8, 4, ""},
    };
    for (const warning_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Without a variable the RNG is the only source, so its failure means nothing is gathered.
        // In the pool rows it is present but not reached.
        rng.raw = EFI_DEVICE_ERROR;
        offer_rng();
        // Every earlier table gets 8 real bytes, whatever its count says; only the count matters
        // to these rows.
        if (c.earlier >= 0)
            install_earlier(UINT32(c.earlier), 8);
        if (c.fails == failure::pool)
            fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
        // reset() leaves the threshold alone, so each row sets it.
        log_threshold = c.threshold;

        // The caller gets the status of whatever failed: the allocation's, or the RNG's when
        // nothing was gathered.
        EXPECT_EQ(efi_publish_seed_table(), c.fails == failure::pool ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);

        EXPECT_EQ(fw.output(), c.shown);
    }
}

// Firmware whose read reports more bytes than the room it was given: the
// answer is not used, nothing past the room is counted, the variable stays.
EFI_STATUS EFIAPI overlong_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                        VOID *data)
{
    // A null buffer marks the size probe, which is told 8 bytes, so the stub reserves 8.
    if (data == nullptr) {
        *size = 8;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Writes only the 8 bytes there is room for and then claims 4096, so the false size is the
    // only thing wrong with the answer.
    std::memset(data, 0x77, 8);
    *size = 4096;
    return EFI_SUCCESS;
}

TEST_F(SeedTable, OverlongVariableReadIsNotTrusted)
{
    offer_rng();
    UINT8 *earlier = install_earlier(4, 4);
    // Replaces the fake's own service, so the variable exists only in this function's answers.
    fw.runtime_services()->GetVariable = overlong_get_variable;

    EXPECT_EQ(efi_publish_seed_table(), EFI_SUCCESS);

    std::vector<uint8_t> expected = rng_bytes;
    const auto e = pattern(4, 0x80);
    expected.insert(expected.end(), e.begin(), e.end());
    // The earlier seed follows the RNG bytes directly, as if the variable had never been read.
    EXPECT_EQ(installed_seed(), expected);
    // Bytes that were not used are no reason to delete the variable.
    EXPECT_EQ(fw.count("SetVariable"), 0u);
    EXPECT_FALSE(fw.pool_info(earlier).has_value());
    // The room for the variable stays in the block: 48 bytes are allocated, while the count is 32
    // + 4 = 36.
    EXPECT_EQ(fw.pool_info(installed())->size, 4u + 32 + 8 + 4);
}

// An EFI_GUID keeps its first three fields as little-endian integers, so the bytes in memory
// differ from the order in which those fields are written. Whoever looks the table up compares the
// bytes, so this pins them directly.
TEST(SeedTableDefinitions, GuidInMemoryOrder)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&SEED_HANDOVER_TABLE_GUID);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 16),
              (std::vector<uint8_t>{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80,
                                    0xf5, 0x7b}));
}

} // namespace
