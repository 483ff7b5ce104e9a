// The measurement event-log table: the sizing of TCG 1.2 and crypto-agile
// logs and of the final-events table, the choice of protocol and log format,
// the table's bytes as the kernel reads them, and the failure paths.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "entry/options.h"
#include "handover/event_log.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/fake_firmware/fake_protocols.h"

namespace {

using fake_protocols::tcg_id_event_header;

// Builds measurement logs byte by byte, measures them with the sizing functions, and then
// publishes them through a fake firmware. The small put and poke helpers feed spec_header(),
// agile_event() and tcg12_event(), whose entries event_log and final_events() string together. The
// first tests hand those bytes straight to the header, entry, length and final-events functions.
// The EventLogPublish fixture instead offers them through fake TCG2 and confidential-computing
// protocols, runs efi_publish_event_log() and compares the installed table with the source log.
// Sizes are calculated from the builders, so a change of layout there moves the expectations too.
constexpr UINT16 alg_sha1 = 0x0004;
constexpr UINT16 alg_sha256 = 0x000b;
constexpr UINT16 alg_sha384 = 0x000c;

using algorithm_list = std::vector<std::pair<UINT16, UINT16>>; // ID, digest size

// SHA-256 stands before SHA-1 on purpose for the tests that swap the digests: sizes have to be
// looked up by ID, not by position.
const algorithm_list two_banks = {{alg_sha256, 32}, {alg_sha1, 20}};

// Writes the low byte first whatever the host's byte order, as do the wider variants below.
void put16(std::vector<uint8_t> &b, UINT16 v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t> &b, UINT32 v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t> &b, UINT64 v)
{
    for (int i = 0; i < 8; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes in place without growing the vector, so at + 4 must not exceed its size.
// Tests use it to falsify a count or size after a valid entry has been built.
void poke32(std::vector<uint8_t> &b, size_t at, UINT32 v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}
// As the digits are shifted as int, the top byte is widened first; otherwise a value of 0x80 or
// more would overflow.
UINT32 le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | UINT32(p[3]) << 24; }

// A crypto-agile event: digests of the given algorithms (filled with 0xD0+i),
// then event_size bytes of data.
std::vector<uint8_t> agile_event(const algorithm_list &digests, UINT32 event_size, UINT32 type = 13,
                                 UINT32 pcr = 9)
{
    std::vector<uint8_t> b;
    put32(b, pcr);
    put32(b, type);
    // The count follows the list given, not the header's, so a shorter or longer list yields an
    // entry that disagrees with its header.
    put32(b, UINT32(digests.size()));
    for (size_t i = 0; i < digests.size(); i++) {
        put16(b, digests[i].first);
        // Only the ID is written before a digest. Its length is not stored in the entry, which is
        // why a reader needs the header's table to step over it.
        b.insert(b.end(), digests[i].second, uint8_t(0xD0 + i));
    }
    // With two_banks the part up to and including this field is 12 + 34 + 22 + 4 = 72 bytes, and
    // the data follows.
    put32(b, event_size);
    for (UINT32 i = 0; i < event_size; i++)
        b.push_back(uint8_t(0x30 + i));
    return b;
}

std::vector<uint8_t> tcg12_event(UINT32 event_size, UINT32 type = 13)
{
    std::vector<uint8_t> b;
    put32(b, 9);
    put32(b, type);
    // A TCG 1.2 event has one 20-byte digest and no digest count, so its head is a fixed 32 bytes
    // with the size field at offset 28.
    b.insert(b.end(), 20, 0x5A);
    put32(b, event_size);
    for (UINT32 i = 0; i < event_size; i++)
        b.push_back(uint8_t(0x60 + i));
    return b;
}

// A log in host memory, entries appended one after another.
struct event_log {
    std::vector<uint8_t> bytes;
    // Kept as offsets, because appending may move the vector's storage and would leave saved
    // pointers stale.
    std::vector<size_t> starts;

    // Returns the entry's offset, which is also the length of everything before it; tests use it
    // as the expected length when the last entry is left out.
    size_t add(const std::vector<uint8_t> &entry)
    {
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), entry.begin(), entry.end());
        return starts.back();
    }
    // Good until the next add(), which may reallocate the bytes.
    EFI_PHYSICAL_ADDRESS location() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(bytes.data()); }
    // The address where the last entry begins, as the protocols report it, not the end of the log.
    // At least one entry must have been added.
    EFI_PHYSICAL_ADDRESS last() const { return location() + starts.back(); }
};

// A final-events table: header, then the given events.
std::vector<uint8_t> final_events(UINT64 count, const std::vector<std::vector<uint8_t>> &events)
{
    std::vector<uint8_t> b;
    put64(b, 1);
    // The count is independent of the events supplied, so a test can claim more, fewer or absurdly
    // many. The events start at offset 16.
    put64(b, count);
    for (const auto &e : events)
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

// ---- the Spec ID header ----------------------------------------------

TEST(SpecIdHeader, EveryFieldThatCounts)
{
    struct header_case {
        const char *what;
        size_t at;     // byte to change (SIZE_MAX: none)
        uint8_t value; // its new value
        bool valid;
    };
    const header_case cases[] = {
        {"as firmware writes it", SIZE_MAX, 0, true},
        {"PCR 1", 0, 1, false},
        {"PCR index upper byte", 3, 1, false},
        {"event type 4", 4, 4, false},
        {"first digest byte", 8, 1, false},
        {"last digest byte", 27, 0x80, false},
        {"signature's first byte", 32, 's', false},
        {"signature's last letter", 46, '2', false},
        {"signature's NUL", 47, ' ', false},
        {"no algorithms", 56, 0, false},
        {"platform class plays no part", 48, 7, true},
        {"spec version plays no part", 53, 1, true},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> h = tcg_id_event_header(two_banks);
        if (c.at != SIZE_MAX)
            h[c.at] = c.value;
        if (c.at == 56)
            h[57] = h[58] = h[59] = 0;
        EXPECT_EQ(efi_spec_id_header_valid(h.data()), c.valid);
    }
}

// The header's own size bounds its algorithm table: a count that would run
// past the header, or more algorithms than any TPM has, is not believed.
TEST(SpecIdHeader, AlgorithmCountMustFitTheHeader)
{
    std::vector<uint8_t> h = tcg_id_event_header(two_banks);
    poke32(h, 28, 28 + 8); // exactly the table, no vendor byte
    EXPECT_TRUE(efi_spec_id_header_valid(h.data()));
    poke32(h, 28, 28 + 7);
    EXPECT_FALSE(efi_spec_id_header_valid(h.data()));
    poke32(h, 28, 0);
    EXPECT_FALSE(efi_spec_id_header_valid(h.data()));

    algorithm_list many;
    for (UINT16 i = 0; i < 65; i++)
        many.push_back({UINT16(0x100 + i), 32});
    std::vector<uint8_t> big = tcg_id_event_header(many);
    EXPECT_FALSE(efi_spec_id_header_valid(big.data())) << "65 algorithms";
    many.pop_back();
    big = tcg_id_event_header(many);
    EXPECT_TRUE(efi_spec_id_header_valid(big.data())) << "64 algorithms";

    // A wild count with a header that claims room for it.
    h = tcg_id_event_header(two_banks);
    poke32(h, 56, 0xFFFFFFFF);
    poke32(h, 28, 0xFFFFFFFF);
    EXPECT_FALSE(efi_spec_id_header_valid(h.data()));
}

// ---- crypto-agile entry sizes ------------------------------------------

TEST(CryptoAgileEntry, SizesByTheHeadersTable)
{
    const UINT32 both = 12 + (2 + 32) + (2 + 20) + 4;
    struct entry_case {
        const char *what;
        algorithm_list header;
        std::vector<uint8_t> entry;
        UINT32 expected;
    };
    const entry_case cases[] = {
        {"header order", two_banks, agile_event(two_banks, 7), both + 7},
        {"digests in another order", two_banks, agile_event({{alg_sha1, 20}, {alg_sha256, 32}}, 7), both + 7},
        {"no event data", two_banks, agile_event(two_banks, 0), both},
        {"event type 0 with data", two_banks, agile_event(two_banks, 3, 0), both + 3},
        {"event type 0 and no data", two_banks, agile_event(two_banks, 0, 0), 0},
        {"one digest too few", two_banks, agile_event({{alg_sha256, 32}}, 7), 0},
        {"one digest too many", two_banks, agile_event({{alg_sha256, 32}, {alg_sha1, 20}, {alg_sha1, 20}}, 7), 0},
        {"algorithm the header lacks", two_banks, agile_event({{alg_sha256, 32}, {alg_sha384, 48}}, 7), 0},
        {"first pair of a repeated ID wins", {{alg_sha256, 32}, {alg_sha256, 48}},
         agile_event({{alg_sha256, 32}, {alg_sha256, 32}}, 1), 12 + 2 * 34 + 4 + 1},
        {"one bank", {{alg_sha384, 48}}, agile_event({{alg_sha384, 48}}, 100), 12 + 50 + 4 + 100},
    };
    for (const entry_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> h = tcg_id_event_header(c.header);
        EXPECT_EQ(efi_crypto_agile_entry_bytes(c.entry.data(), h.data()), c.expected);
    }
}

TEST(CryptoAgileEntry, InvalidHeaderSizesNothing)
{
    std::vector<uint8_t> h = tcg_id_event_header(two_banks);
    std::vector<uint8_t> e = agile_event(two_banks, 7);
    ASSERT_NE(efi_crypto_agile_entry_bytes(e.data(), h.data()), 0u);
    h[32] = 'X';
    EXPECT_EQ(efi_crypto_agile_entry_bytes(e.data(), h.data()), 0u);
}

// The header read as an entry: its digest count is the first four (zero)
// digest bytes, which differs from the algorithm count.
TEST(CryptoAgileEntry, HeaderReadAsEntryIsNotSized)
{
    std::vector<uint8_t> h = tcg_id_event_header(two_banks);
    EXPECT_EQ(efi_crypto_agile_entry_bytes(h.data(), h.data()), 0u);
}

// An event size that takes the entry past 32 bits is not sized at all
// rather than wrapped into a small one.
TEST(CryptoAgileEntry, SizeBeyond32BitsIsNotSized)
{
    std::vector<uint8_t> h = tcg_id_event_header(two_banks);
    std::vector<uint8_t> e = agile_event(two_banks, 0);
    const UINT32 head = UINT32(e.size()); // everything but the event data
    const size_t size_at = e.size() - 4;
    poke32(e, size_at, 0xFFFFFFFF - head);
    EXPECT_EQ(efi_crypto_agile_entry_bytes(e.data(), h.data()), 0xFFFFFFFFu);
    poke32(e, size_at, 0xFFFFFFFF - head + 1);
    EXPECT_EQ(efi_crypto_agile_entry_bytes(e.data(), h.data()), 0u);
    poke32(e, size_at, 0xFFFFFFFF);
    EXPECT_EQ(efi_crypto_agile_entry_bytes(e.data(), h.data()), 0u);
}

// ---- log length ----------------------------------------------------------

TEST(EventLogLength, UpToTheEndOfTheLastEntry)
{
    {
        SCOPED_TRACE("TCG 1.2 log");
        event_log log;
        log.add(tcg12_event(10));
        log.add(tcg12_event(5));
        UINT32 bytes = 1;
        ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_tcg_1_2, &bytes));
        EXPECT_EQ(bytes, 42u + 32 + 5);
        EXPECT_EQ(bytes, log.bytes.size());
    }
    {
        SCOPED_TRACE("crypto-agile log");
        event_log log;
        log.add(tcg_id_event_header(two_banks));
        log.add(agile_event(two_banks, 20));
        log.add(agile_event({{alg_sha1, 20}, {alg_sha256, 32}}, 3));
        UINT32 bytes = 1;
        ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_crypto_agile, &bytes));
        EXPECT_EQ(bytes, log.bytes.size());
    }
    {
        SCOPED_TRACE("crypto-agile log of the header alone");
        event_log log;
        log.add(tcg_id_event_header(two_banks));
        UINT32 bytes = 1;
        ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_crypto_agile, &bytes));
        EXPECT_EQ(bytes, 0u);
    }
    {
        SCOPED_TRACE("empty log");
        UINT32 bytes = 1;
        ASSERT_TRUE(efi_event_log_length(0x1000, 0, event_log_format_crypto_agile, &bytes));
        EXPECT_EQ(bytes, 0u);
    }
}

TEST(EventLogLength, UnsizableLastEntryIsLeftOut)
{
    const std::vector<uint8_t> last_entries[] = {
        agile_event({{alg_sha256, 32}}, 4),                   // digest count
        agile_event({{alg_sha256, 32}, {alg_sha384, 48}}, 4), // algorithm
        agile_event(two_banks, 0, 0),                         // empty
    };
    for (const auto &last : last_entries) {
        event_log log;
        log.add(tcg_id_event_header(two_banks));
        log.add(agile_event(two_banks, 20));
        const size_t last_start = log.add(last);
        UINT32 bytes = 1;
        ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_crypto_agile, &bytes));
        EXPECT_EQ(bytes, last_start);
    }

    // An invalid header sizes no entry.
    event_log log;
    log.add(tcg_id_event_header(two_banks));
    const size_t last_start = log.add(agile_event(two_banks, 20));
    log.bytes[0] = 1;
    UINT32 bytes = 1;
    ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_crypto_agile, &bytes));
    EXPECT_EQ(bytes, last_start);
}

// Firmware addresses and sizes that would wrap the length or overrun the
// table's 32-bit field.
TEST(EventLogLength, ImpossibleLogs)
{
    UINT32 bytes = 7;
    EXPECT_FALSE(efi_event_log_length(0x2000, 0x1000, event_log_format_tcg_1_2, &bytes)) << "last before first";
    // A distance of exactly 2^32 is the first that a 32-bit length cannot hold. Both addresses are
    // made up, so the refusal has to come before any entry is read.
    EXPECT_FALSE(efi_event_log_length(0x1000, 0x1000 + (1ull << 32), event_log_format_tcg_1_2, &bytes));
    EXPECT_EQ(bytes, 7u) << "left alone";

    // A TCG 1.2 last entry whose size would take the length past 32 bits
    // is left out.
    event_log log;
    log.add(tcg12_event(10));
    const size_t last_start = log.add(tcg12_event(0));
    // The last entry starts at 42 and has a 32-byte head, so this size brings the total to exactly
    // 2^32, which would wrap to 0. The size set further down is one less and gives 0xFFFFFFFF, the
    // largest length that fits.
    poke32(log.bytes, last_start + 28, 0xFFFFFFFF - 32 - UINT32(last_start) + 1);
    ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_tcg_1_2, &bytes));
    EXPECT_EQ(bytes, last_start);
    poke32(log.bytes, last_start + 28, 0xFFFFFFFF - 32 - UINT32(last_start));
    ASSERT_TRUE(efi_event_log_length(log.location(), log.last(), event_log_format_tcg_1_2, &bytes));
    EXPECT_EQ(bytes, 0xFFFFFFFFu);
}

// ---- final-events count ----------------------------------------------------

TEST(FinalEvents, SummedUpToTheFirstUnsizableEntry)
{
    const std::vector<uint8_t> header = tcg_id_event_header(two_banks);
    const std::vector<uint8_t> a = agile_event(two_banks, 10);
    const std::vector<uint8_t> b = agile_event({{alg_sha1, 20}, {alg_sha256, 32}}, 1);
    const std::vector<uint8_t> bad = agile_event({{alg_sha1, 20}}, 1);
    const std::vector<uint8_t> empty = agile_event(two_banks, 0, 0);
    struct final_case {
        const char *what;
        std::vector<uint8_t> table;
        UINT32 expected;
    };
    const final_case cases[] = {
        {"two of two", final_events(2, {a, b}), UINT32(a.size() + b.size())},
        {"count stops the walk", final_events(1, {a, b}), UINT32(a.size())},
        {"second of three invalid", final_events(3, {a, bad, b}), UINT32(a.size())},
        {"first invalid", final_events(2, {bad, a}), 0},
        {"empty entry ends it", final_events(3, {a, empty, b}), UINT32(a.size())},
        {"none", final_events(0, {a}), 0},
        {"2^32 events are none", final_events(1ull << 32, {a}), 0},
        {"low half counts", final_events((1ull << 32) + 1, {a, b}), UINT32(a.size())},
        {"negative count", final_events(0x80000001u, {a}), 0},
        {"all ones", final_events(~0ull, {a}), 0},
    };
    for (const final_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(efi_final_events_bytes(c.table.data(), header.data()), c.expected);
    }

    std::vector<uint8_t> bad_header = header;
    bad_header[8] = 1;
    const std::vector<uint8_t> t = final_events(2, {a, b});
    EXPECT_EQ(efi_final_events_bytes(t.data(), bad_header.data()), 0u);
}

// Entries whose sizes together pass 32 bits: the sum stops before the one
// that would wrap it.  The second entry lies 2.25 GiB on, in a sparse mapping.
TEST(FinalEvents, SumNeverWraps)
{
    const std::vector<uint8_t> header = tcg_id_event_header(two_banks);
    const UINT32 first_bytes = 0x90000000;
    const UINT32 second_bytes = 0x80000000;
    const size_t map_bytes = 16 + size_t(first_bytes) + 4096;
    void *map = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no room for a sparse mapping";
    auto *t = static_cast<uint8_t *>(map);

    auto place = [&](size_t at, UINT32 entry_bytes) {
        std::vector<uint8_t> e = agile_event(two_banks, 0);
        poke32(e, e.size() - 4, entry_bytes - UINT32(e.size()));
        std::memcpy(t + at, e.data(), e.size());
    };
    const std::vector<uint8_t> head = final_events(2, {});
    std::memcpy(t, head.data(), head.size());
    place(16, first_bytes);
    place(16 + size_t(first_bytes), second_bytes);

    EXPECT_EQ(efi_final_events_bytes(t, header.data()), first_bytes);
    munmap(map, map_bytes);
}

// ---- publishing through the firmware ---------------------------------------

struct log_answer {
    // Refusal is the default, so a format that a test does not set up is answered as unsupported.
    EFI_STATUS status = EFI_UNSUPPORTED;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
};

// One fake for both protocols: same GetEventLog shape.
template <class Protocol> struct fake_log_protocol {
    // Must stay the first member: the callback gets a pointer to the protocol and casts it back to
    // the whole fake.
    Protocol protocol{};
    log_answer by_format[3];
    std::vector<UINT32> requests;

    fake_log_protocol()
    {
        // The lambda captures nothing, as it has to convert to a plain function pointer; its state
        // is reached through self.
        protocol.GetEventLog = [](Protocol *self, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                  EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) -> EFI_STATUS {
            auto *fake = reinterpret_cast<fake_log_protocol *>(self);
            // Recorded before the format is judged, so refused requests show up too and tests can
            // check their order.
            fake->requests.push_back(format);
            EXPECT_NE(truncated, nullptr);
            // Keeps the index within by_format, whose last valid entry is 2.
            if (format > 2)
                return EFI_INVALID_PARAMETER;
            const log_answer &a = fake->by_format[format];
            // On failure the outputs are left alone, so a caller that ignored the status would
            // work with whatever it had there before.
            if (a.status == EFI_SUCCESS) {
                *location = a.location;
                *last = a.last;
                // A log that lost events is still handed over as it is.
                *truncated = 1;
            }
            return a.status;
        };
    }
    void offer(UINT32 format, const event_log &log)
    {
        // Stores addresses into the log's own buffer, not a copy. The log has to outlive the call
        // under test and must not grow after this.
        by_format[format] = {EFI_SUCCESS, log.location(), log.last()};
    }
};

using fake_tcg2 = fake_log_protocol<EFI_TCG2_PROTOCOL>;
using fake_cc = fake_log_protocol<EFI_CC_MEASUREMENT_PROTOCOL>;

constexpr char alloc_message[] = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

struct EventLogPublish : FirmwareTest {
    fake_tcg2 tcg2;
    fake_cc cc;
    event_log agile; // header + two events
    event_log sha1;  // three TCG 1.2 events
    std::vector<uint8_t> tcg2_final;
    std::vector<uint8_t> cc_final;
    // The expected sizes leave out the 16-byte header of the final-events table, since the
    // published field counts the events alone.
    size_t tcg2_final_bytes = 0;
    size_t cc_final_bytes = 0;

    EventLogPublish()
    {
        agile.add(tcg_id_event_header(two_banks));
        agile.add(agile_event(two_banks, 40));
        agile.add(agile_event({{alg_sha1, 20}, {alg_sha256, 32}}, 9));
        sha1.add(tcg12_event(3));
        sha1.add(tcg12_event(0));
        sha1.add(tcg12_event(17));

        const auto e1 = agile_event(two_banks, 5);
        const auto e2 = agile_event(two_banks, 6);
        tcg2_final = final_events(1, {e1});
        tcg2_final_bytes = e1.size();
        cc_final = final_events(2, {e1, e2});
        cc_final_bytes = e1.size() + e2.size();
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_final.data());
        fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_final.data());
    }

    const UINT8 *installed() const { return static_cast<const UINT8 *>(fw.table(EVENT_LOG_HANDOVER_TABLE_GUID)); }

    // The table's whole block, checked against the log it should carry.
    void expect_table(const std::vector<uint8_t> &log, size_t log_bytes, UINT8 format, size_t final_bytes)
    {
        const UINT8 *t = installed();
        // A failed ASSERT in this helper leaves the helper, not the calling test; it protects the
        // reads through t below.
        ASSERT_NE(t, nullptr);
        auto info = fw.pool_info(t);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->type, EfiACPIReclaimMemory);
        // The log sits between 9 bytes of fields and 3 bytes of tail, so the block is 12 bytes
        // longer than the log. An empty log therefore still gives a 12-byte block.
        ASSERT_EQ(info->size, log_bytes + 12);
        EXPECT_EQ(le32(t), log_bytes);
        EXPECT_EQ(le32(t + 4), final_bytes);
        // The format is a single byte at offset 8, so the log begins unaligned at offset 9.
        EXPECT_EQ(t[8], format);
        EXPECT_EQ(std::vector<uint8_t>(t + 9, t + 9 + log_bytes),
                  std::vector<uint8_t>(log.begin(), log.begin() + log_bytes));
        EXPECT_EQ(std::vector<uint8_t>(t + 9 + log_bytes, t + 12 + log_bytes), std::vector<uint8_t>(3, 0));
        EXPECT_EQ(fw.output(), "");
        EXPECT_TRUE(fw.no_leaks(true));
    }
};

TEST_F(EventLogPublish, Tcg2CryptoAgileLogWithItsFinalEvents)
{
    tcg2.offer(2, agile);
    // The confidential-computing protocol is registered first, which shows that TCG2 is preferred
    // by kind and not by order of installation.
    fw.install_protocol(nullptr, &cc.protocol);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    EXPECT_EQ(tcg2.requests, std::vector<UINT32>{2});
    EXPECT_TRUE(cc.requests.empty());
    expect_table(agile.bytes, agile.bytes.size(), 2, tcg2_final_bytes);
}

TEST_F(EventLogPublish, Tcg2WithOnlyTheSha1Log)
{
    tcg2.by_format[2].status = EFI_INVALID_PARAMETER;
    tcg2.offer(1, sha1);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    // The crypto-agile format is asked for first, and the older one after it has been refused.
    EXPECT_EQ(tcg2.requests, (std::vector<UINT32>{2, 1}));
    // The final-events table is not for a SHA-1 log.
    expect_table(sha1.bytes, sha1.bytes.size(), 1, 0);
}

TEST_F(EventLogPublish, CryptoAgileLogAtAddressZeroFallsBackToSha1)
{
    // The call reports success, yet a log at address 0 counts as no log, so the fallback has to
    // look at the address as well as the status.
    tcg2.by_format[2] = {EFI_SUCCESS, 0, 0};
    tcg2.offer(1, sha1);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    EXPECT_EQ(tcg2.requests, (std::vector<UINT32>{2, 1}));
    expect_table(sha1.bytes, sha1.bytes.size(), 1, 0);
}

TEST_F(EventLogPublish, ConfidentialGuestUsesItsOwnFinalEvents)
{
    cc.offer(2, agile);
    fw.install_protocol(nullptr, &cc.protocol);
    efi_publish_event_log();
    // This protocol is asked for the crypto-agile format alone.
    EXPECT_EQ(cc.requests, std::vector<UINT32>{2});
    expect_table(agile.bytes, agile.bytes.size(), 2, cc_final_bytes);
}

TEST_F(EventLogPublish, NoFinalEventsTable)
{
    // Installing null removes the entry made by the fixture. The confidential-computing table is
    // still registered, so an expected size of 0 also shows that it is not used in place of the
    // missing one.
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    tcg2.offer(2, agile);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    expect_table(agile.bytes, agile.bytes.size(), 2, 0);
}

TEST_F(EventLogPublish, EmptyLogStillCarriesTheFinalEvents)
{
    // The last entry is 0, so no log bytes are copied, but the location still leads to the header,
    // which is needed to size the final events.
    tcg2.by_format[2] = {EFI_SUCCESS, agile.location(), 0};
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    expect_table(agile.bytes, 0, 2, tcg2_final_bytes);
}

TEST_F(EventLogPublish, UnsizableLastEntryEndsTheCopyWhereItBegins)
{
    event_log log;
    log.add(tcg_id_event_header(two_banks));
    log.add(agile_event(two_banks, 40));
    const size_t last = log.add(agile_event({{alg_sha256, 32}, {alg_sha384, 48}}, 9));
    tcg2.offer(2, log);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    expect_table(log.bytes, last, 2, tcg2_final_bytes);
}

// The block is zeroed before it is filled: pool memory is not clean.
TEST_F(EventLogPublish, TailIsZeroEvenInDirtyPool)
{
    // Allocates, soils and frees a block of the same memory type, so the next allocation can be
    // expected to land on it.
    void *dirty = nullptr;
    ASSERT_EQ(fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4096, &dirty), EFI_SUCCESS);
    std::memset(dirty, 0xEE, 4096);
    ASSERT_EQ(fw.boot_services()->FreePool(dirty), EFI_SUCCESS);

    tcg2.offer(2, agile);
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    // A precondition for the test: in another block the three tail bytes might be zero by luck and
    // the check would prove nothing.
    ASSERT_EQ(installed(), dirty) << "the block should reuse the dirtied pages";
    expect_table(agile.bytes, agile.bytes.size(), 2, tcg2_final_bytes);
}

struct silent_case {
    const char *what;
    bool tcg2, cc;
    log_answer tcg2_agile, tcg2_sha1, cc_agile;
    // The formats each protocol should be asked for, in order; an empty list means it must not be
    // asked.
    std::vector<UINT32> tcg2_requests, cc_requests;
};

// Every way to find no log: nothing allocated, nothing printed.
TEST_F(EventLogPublish, NoLogNoTable)
{
    const log_answer fails{EFI_DEVICE_ERROR, 0, 0};
    const log_answer at_zero{EFI_SUCCESS, 0, 0};
    // A TCG2 protocol that yields no log ends the search, so the confidential-computing one is not
    // tried after it. That one is asked once, for format 2, and has no older format to fall back
    // on.
    const silent_case cases[] = {
        {"no protocol", false, false, {}, {}, {}, {}, {}},
        {"TCG2 refuses both formats; CC is never asked", true, true, fails, fails, {}, {2, 1}, {}},
        {"TCG2 gives neither log an address", true, false, at_zero, at_zero, {}, {2, 1}, {}},
        {"CC refuses", false, true, {}, {}, fails, {}, {2}},
        {"CC log at address zero", false, true, {}, {}, at_zero, {}, {2}},
    };
    for (const silent_case &c : cases) {
        SCOPED_TRACE(c.what);
        // New fakes for each row, because the request lists only grow and would carry over from
        // one row to the next.
        fake_tcg2 t;
        fake_cc k;
        t.by_format[2] = c.tcg2_agile;
        t.by_format[1] = c.tcg2_sha1;
        k.by_format[2] = c.cc_agile;
        EFI_HANDLE th = c.tcg2 ? fw.install_protocol(nullptr, &t.protocol) : nullptr;
        EFI_HANDLE kh = c.cc ? fw.install_protocol(nullptr, &k.protocol) : nullptr;
        // Starts the call counts afresh, so the AllocatePool check covers this row's publishing
        // alone.
        fw.clear_calls();

        efi_publish_event_log();

        EXPECT_EQ(t.requests, c.tcg2_requests);
        EXPECT_EQ(k.requests, c.cc_requests);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
        EXPECT_EQ(fw.output(), "");
        // The fakes end with this pass of the loop, so they must be withdrawn first; otherwise the
        // next row would find a protocol that no longer exists.
        if (th)
            fw.uninstall_protocol(th, efi_protocol_guid<EFI_TCG2_PROTOCOL>::value);
        if (kh)
            fw.uninstall_protocol(kh, efi_protocol_guid<EFI_CC_MEASUREMENT_PROTOCOL>::value);
    }
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(EventLogPublish, LastEntryBeforeTheLogIsNotCopied)
{
    // The two addresses are swapped, so the last entry lies below the start. The length check has
    // to refuse this before memory is requested.
    tcg2.by_format[2] = {EFI_SUCCESS, agile.last(), agile.location()};
    fw.install_protocol(nullptr, &tcg2.protocol);
    efi_publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_TRUE(fw.no_leaks(true));
}

TEST_F(EventLogPublish, PoolFailureIsReported)
{
    tcg2.offer(2, agile);
    fw.install_protocol(nullptr, &tcg2.protocol);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    efi_publish_event_log();
    auto allocs = fw.calls("AllocatePool");
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], UINT64(EfiACPIReclaimMemory));
    // The requested size is the log and the 12 bytes around it, the same sum that expect_table()
    // finds on success.
    EXPECT_EQ(allocs[0].args[1], agile.bytes.size() + 12);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.output(), alloc_message);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    EXPECT_TRUE(fw.no_leaks(true));
}

// The one message is an error: hidden at threshold 3 ("quiet"), shown at 4.
TEST_F(EventLogPublish, PoolFailureMessageIsAnError)
{
    tcg2.offer(2, agile);
    fw.install_protocol(nullptr, &tcg2.protocol);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    for (INT32 threshold : {3, 4}) {
        SCOPED_TRACE(threshold);
        // The injected failure stays in force for both passes, so the output is cleared to keep
        // one pass's message out of the other's check.
        fw.clear_output();
        log_threshold = threshold;
        efi_publish_event_log();
        EXPECT_EQ(fw.output(), threshold == 3 ? "" : alloc_message);
    }
}

// A TCG2 lookup that succeeds without an interface is no TCG2: the
// confidential-computing log is taken instead.
TEST_F(EventLogPublish, Tcg2WithoutInterfaceFallsToCc)
{
    // The lookup itself succeeds here, so its status is not enough; the interface pointer has to
    // be tested too.
    fw.install_protocol(nullptr, efi_protocol_guid<EFI_TCG2_PROTOCOL>::value, nullptr);
    cc.offer(2, agile);
    fw.install_protocol(nullptr, &cc.protocol);
    efi_publish_event_log();
    EXPECT_EQ(cc.requests, std::vector<UINT32>{2});
    expect_table(agile.bytes, agile.bytes.size(), 2, cc_final_bytes);
}

TEST_F(EventLogPublish, InstallFailureFreesTheBlockSilently)
{
    tcg2.offer(2, agile);
    fw.install_protocol(nullptr, &tcg2.protocol);
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    efi_publish_event_log();
    EXPECT_EQ(installed(), nullptr);
    // Asserted because the next line indexes the first recorded call.
    ASSERT_EQ(fw.count("FreePool"), 1u);
    // The second argument of InstallConfigurationTable is the table, so the block that is freed
    // must be the very one that was offered.
    EXPECT_EQ(fw.calls("FreePool")[0].args[0], fw.calls("InstallConfigurationTable")[0].args[1]);
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST(EventLogDefinitions, GuidsInMemoryOrder)
{
    auto bytes = [](const EFI_GUID &g) {
        const auto *p = reinterpret_cast<const uint8_t *>(&g);
        return std::vector<uint8_t>(p, p + 16);
    };
    // A GUID's first three fields are stored low byte first and its last eight bytes as they
    // stand: b0 9c 79 b7 in memory is the 32-bit field 0xb7799cb0. Comparing raw bytes catches a
    // field typed in with its bytes swapped.
    EXPECT_EQ(bytes(EVENT_LOG_HANDOVER_TABLE_GUID),
              (std::vector<uint8_t>{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7,
                                    0x47, 0xfa}));
    EXPECT_EQ(bytes(EFI_TCG2_FINAL_EVENTS_TABLE_GUID),
              (std::vector<uint8_t>{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8,
                                    0x23, 0x25}));
    EXPECT_EQ(bytes(EFI_CC_FINAL_EVENTS_TABLE_GUID),
              (std::vector<uint8_t>{0x48, 0x46, 0x4a, 0xdd, 0xe7, 0x2d, 0x65, 0x46, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f,
                                    0xb4, 0x46}));
}

} // namespace
