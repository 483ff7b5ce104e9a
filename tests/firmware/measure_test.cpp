// Measurement into PCR 9: the record handed to TCG2 or the confidential-
// computing protocol, byte for byte, the choice between them, and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "entry/options.h"
#include "firmware/measure.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// Runs efi_measure_blob against protocol fakes that log what they are handed. A test installs
// fake_tcg2, fake_cc, both or neither into the fake firmware, measures a small buffer, and
// compares the logged hash_call entries with records spelled out as bytes. The firmware's own call
// log then shows how many lookups, pool allocations and frees took place. The fakes succeed unless
// a test sets their status fields first, so those must be set before the measurement. Both fakes
// are reached only through the protocol pointer they are called with.
struct hash_call {
    UINT64 flags;
    EFI_PHYSICAL_ADDRESS data;
    UINT64 size;
    std::vector<uint8_t> record; // Size bytes from the event
};

// Takes the length from the event's own first four bytes, so the event must hold at least that
// many. A copy is needed because the caller frees the record once the protocol call is over, while
// the tests look at it later.
std::vector<uint8_t> copy_record(const void *event)
{
    UINT32 size;
    std::memcpy(&size, event, sizeof(size));
    const auto *bytes = static_cast<const uint8_t *>(event);
    return {bytes, bytes + size};
}

// The protocol structure comes first, so the firmware's self pointer leads back to the fake.
struct fake_tcg2 {
    EFI_TCG2_PROTOCOL protocol{};
    EFI_STATUS hash_status = EFI_SUCCESS;
    std::vector<hash_call> calls;

    fake_tcg2()
    {
        // A lambda without captures converts to the plain function pointer the protocol table
        // wants, so the fake's state has to come back through self. The event is logged before the
        // status is returned, so refused calls are logged too.
        protocol.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                         UINT64 size, EFI_TCG2_EVENT *event) -> EFI_STATUS {
            auto *fake = reinterpret_cast<fake_tcg2 *>(self);
            fake->calls.push_back({flags, data, size, copy_record(event)});
            return fake->hash_status;
        };
    }
};

// The same cast from self is used here, so protocol must stay the first member. The mapping and
// the hashing have separate statuses, which lets a test fail either step alone.
struct fake_cc {
    EFI_CC_MEASUREMENT_PROTOCOL protocol{};
    EFI_STATUS hash_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    EFI_CC_MR_INDEX mr_index = 2;
    std::vector<UINT32> map_calls;
    std::vector<hash_call> calls;

    fake_cc()
    {
        protocol.HashLogExtendEvent = [](EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                         UINT64 size, EFI_CC_EVENT *event) -> EFI_STATUS {
            auto *fake = reinterpret_cast<fake_cc *>(self);
            fake->calls.push_back({flags, data, size, copy_record(event)});
            return fake->hash_status;
        };
        protocol.MapPcrToMrIndex = [](EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr,
                                      EFI_CC_MR_INDEX *index) -> EFI_STATUS {
            auto *fake = reinterpret_cast<fake_cc *>(self);
            fake->map_calls.push_back(pcr);
            // On failure the index is left unwritten, so code that used it anyway would work with
            // whatever it held before.
            if (fake->map_status == EFI_SUCCESS)
                *index = fake->mr_index;
            return fake->map_status;
        };
    }
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(uint8_t(b));
    return v;
}

// The + 1 takes the terminating NUL along, since the records count it: "Tavro initrd" is 12
// characters but adds 13 bytes.
std::vector<uint8_t> with_text(std::vector<uint8_t> head, const char *text)
{
    head.insert(head.end(), text, text + std::strlen(text) + 1);
    return head;
}

// The leading 0x27 is the whole length, 39: 26 bytes of head plus 13 bytes of text. The last four
// head bytes repeat the text length, 0x0D.
const std::vector<uint8_t> initrd_record =
    with_text(bytes_of({0x27, 0, 0, 0, 0x0E, 0, 0, 0, 0x01, 0, 0x09, 0, 0, 0, 0x06, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F,
                        0x0D, 0, 0, 0}),
              "Tavro initrd");
// Differs from the initrd record in the tag's low byte, the text and both lengths: 26 bytes of
// head plus 26 of text give 52, or 0x34.
const std::vector<uint8_t> load_options_record =
    with_text(bytes_of({0x34, 0, 0, 0, 0x0E, 0, 0, 0, 0x01, 0, 0x09, 0, 0, 0, 0x06, 0, 0, 0, 0xED, 0x22, 0x3B, 0x8F,
                        0x1A, 0, 0, 0}),
              "LOADED_IMAGE::LoadOptions");

// Neither protocol is installed at the start; each test picks its own. A null handle asks for a
// new one, so the two protocols sit on separate handles.
struct MeasureTest : FirmwareTest {
    fake_tcg2 tcg2;
    fake_cc cc;
    uint8_t data[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EFI_PHYSICAL_ADDRESS data_address() const { return reinterpret_cast<uintptr_t>(data); }
    void install_tcg2() { fw.install_protocol(nullptr, &tcg2.protocol); }
    void install_cc() { fw.install_protocol(nullptr, &cc.protocol); }
};

TEST(MeasureEventTable, HoldsTheTwoTaggedEvents)
{
    // Indexing by the same constants that callers pass to efi_measure_blob ties each constant to
    // its entry, so swapping two entries would fail here.
    const auto &initrd = measure_event_table[measure_event_initrd];
    EXPECT_EQ(initrd.pcr_number, 9u);
    EXPECT_EQ(initrd.tag_id, 0x8F3B22ECu);
    EXPECT_EQ(initrd.tag_data_size, 13u);
    EXPECT_STREQ(initrd.tag_data, "Tavro initrd");
    const auto &options = measure_event_table[measure_event_load_options];
    EXPECT_EQ(options.pcr_number, 9u);
    EXPECT_EQ(options.tag_id, 0x8F3B22EDu);
    // 25 characters and the NUL. The array is larger than that, and the loop below checks the
    // remaining bytes.
    EXPECT_EQ(options.tag_data_size, 26u);
    EXPECT_STREQ(options.tag_data, "LOADED_IMAGE::LoadOptions");
    // The padding is NUL.
    for (size_t i = options.tag_data_size; i < sizeof(options.tag_data); i++)
        EXPECT_EQ(options.tag_data[i], 0) << i;
}

TEST_F(MeasureTest, Tcg2GetsTheRecordForEachEvent)
{
    install_tcg2();
    const struct {
        UINT32 event;
        // A reference is enough, as the records live at namespace scope for the whole run.
        const std::vector<uint8_t> &record;
    } cases[] = {{measure_event_initrd, initrd_record}, {measure_event_load_options, load_options_record}};
    for (const auto &c : cases) {
        // Both logs are emptied for each event, so the counts of one below belong to this
        // measurement alone.
        tcg2.calls.clear();
        fw.clear_calls();
        EXPECT_EQ(efi_measure_blob(data, sizeof(data), c.event), EFI_SUCCESS);
        ASSERT_EQ(tcg2.calls.size(), 1u);
        EXPECT_EQ(tcg2.calls[0].flags, 0u);
        EXPECT_EQ(tcg2.calls[0].data, data_address());
        EXPECT_EQ(tcg2.calls[0].size, sizeof(data));
        EXPECT_EQ(tcg2.calls[0].record, c.record);
        auto pools = fw.calls("AllocatePool");
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].args[0], EfiLoaderData);
        // Only the record is allocated, 39 or 52 bytes. The measured data is passed by address and
        // is not copied into the block.
        EXPECT_EQ(pools[0].args[1], c.record.size());
        EXPECT_EQ(fw.count("FreePool"), 1u);
    }
    EXPECT_EQ(fw.output(), "");
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MeasureTest, Tcg2IsPreferredOverCc)
{
    // CC is installed first, so a choice that simply followed installation order would pick the
    // wrong protocol.
    install_cc();
    install_tcg2();
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_initrd), EFI_SUCCESS);
    EXPECT_EQ(tcg2.calls.size(), 1u);
    EXPECT_TRUE(cc.map_calls.empty());
    EXPECT_TRUE(cc.calls.empty());
}

TEST_F(MeasureTest, CcGetsTheMappedRegisterIndex)
{
    install_cc();
    cc.mr_index = 2;
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_load_options), EFI_SUCCESS);
    // The event's PCR number, 9, goes through the mapping exactly once before anything is hashed.
    EXPECT_EQ(cc.map_calls, std::vector<UINT32>{9});
    ASSERT_EQ(cc.calls.size(), 1u);
    EXPECT_EQ(cc.calls[0].flags, 0u);
    EXPECT_EQ(cc.calls[0].data, data_address());
    EXPECT_EQ(cc.calls[0].size, sizeof(data));
    std::vector<uint8_t> expected = load_options_record;
    // Byte 10 is the low byte of the register number, 9 in the TCG2 record. The mapped index 2
    // replaces it and the rest of the record stays the same.
    expected[10] = 2;
    EXPECT_EQ(cc.calls[0].record, expected);
    EXPECT_TRUE(fw.no_leaks());
}

TEST_F(MeasureTest, OnlyThePointerDecidesWhichProtocolIsThere)
{
    // A TCG2 lookup that fails leads to CC even though a TCG2 is installed.
    install_tcg2();
    install_cc();
    const EFI_GUID tcg2_guid = efi_protocol_guid<EFI_TCG2_PROTOCOL>::value;
    // Only lookups whose GUID argument is TCG2's fail, so the CC lookup that follows still works.
    // The GUID is captured by value, which keeps the predicate independent of the local variable.
    fw.fail_if("LocateProtocol", EFI_DEVICE_ERROR, [tcg2_guid](const fake_firmware::call &c) {
        return efi_guid_equal(*reinterpret_cast<const EFI_GUID *>(c.args[0]), tcg2_guid);
    });
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_initrd), EFI_SUCCESS);
    EXPECT_TRUE(tcg2.calls.empty());
    EXPECT_EQ(cc.calls.size(), 1u);
}

TEST_F(MeasureTest, ALookupThatAnswersWithoutAnInterfaceFindsNothing)
{
    // Installing by GUID with a null interface makes the lookup succeed and yield no pointer. Code
    // that checked the status alone would call through null.
    fw.install_protocol(nullptr, efi_protocol_guid<EFI_TCG2_PROTOCOL>::value, nullptr);
    EFI_HANDLE cc_handle = fw.install_protocol(nullptr, &cc.protocol);
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_initrd), EFI_SUCCESS);
    EXPECT_EQ(cc.calls.size(), 1u);

    // Reusing the handle replaces the working CC interface with a null one, so now both lookups
    // succeed with nothing behind them.
    fw.install_protocol(cc_handle, efi_protocol_guid<EFI_CC_MEASUREMENT_PROTOCOL>::value, nullptr);
    fw.clear_calls();
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_initrd), EFI_UNSUPPORTED);
    auto lookups = fw.calls("LocateProtocol");
    ASSERT_EQ(lookups.size(), 2u);
    // The two successful statuses prove that EFI_UNSUPPORTED came from the missing pointers and
    // not from failed lookups.
    EXPECT_EQ(lookups[0].status, EFI_SUCCESS);
    EXPECT_EQ(lookups[1].status, EFI_SUCCESS);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(MeasureTest, NeitherProtocolIsUnsupportedInSilence)
{
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_load_options), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.output(), "");
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    // One lookup for each protocol, and no record is built when there is nobody to take it.
    EXPECT_EQ(fw.count("LocateProtocol"), 2u);
}

// Each case needs a firmware of its own, so this one makes them itself.
TEST(MeasureFailures, WarnAndReturnTheirStatus)
{
    uint8_t data[8] = {};
    // Names the step that fails. The two pool cases are kept apart because the record is allocated
    // on both paths.
    enum which { tcg2_hash, cc_map, cc_hash, pool_tcg2, pool_cc };
    const struct {
        which step;
        UINT32 event;
        EFI_STATUS status;
        const char *warning;
    } cases[] = {
        {tcg2_hash, 1, EFI_DEVICE_ERROR, "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {tcg2_hash, 0, EFI_INVALID_PARAMETER,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000002\r\n"},
        {cc_map, 1, EFI_INVALID_PARAMETER, "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\r\n"},
        {cc_hash, 0, EFI_VOLUME_FULL, "EFI stub: WARNING: Failed to measure data for event 0: 0x800000000000000b\r\n"},
        {pool_tcg2, 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
        {pool_cc, 0, EFI_OUT_OF_RESOURCES, "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
    };
    for (const auto &c : cases) {
        // Built anew in each round, so output and injected failures from one case cannot reach the
        // next. Options are global and need the separate reset.
        fake_firmware firmware;
        efi_reset_boot_options();
        fake_tcg2 tcg2;
        fake_cc cc;
        const bool on_tcg2 = c.step == tcg2_hash || c.step == pool_tcg2;
        if (on_tcg2) {
            firmware.install_protocol(nullptr, &tcg2.protocol);
            // In the pool_tcg2 case hashing would succeed, so the expected status can only come
            // from the failed allocation.
            tcg2.hash_status = c.step == tcg2_hash ? c.status : EFI_SUCCESS;
        }
        // A CC protocol is there in every case: a failing TCG2 must not lead to it.
        firmware.install_protocol(nullptr, &cc.protocol);
        if (c.step == cc_map)
            cc.map_status = c.status;
        if (c.step == cc_hash)
            cc.hash_status = c.status;
        if (c.step == pool_tcg2 || c.step == pool_cc)
            firmware.fail("AllocatePool", c.status);

        EXPECT_EQ(efi_measure_blob(data, sizeof(data), c.event), c.status) << c.step;
        // Compares the complete output, so a second warning or a missing line end would also fail.
        EXPECT_EQ(firmware.output(), c.warning) << c.step;
        if (on_tcg2) {
            EXPECT_TRUE(cc.map_calls.empty()) << c.step;
            EXPECT_TRUE(cc.calls.empty()) << c.step;
        }
        // Mapping comes before the record is allocated, so a failed mapping has nothing to free.
        if (c.step == cc_map)
            EXPECT_EQ(firmware.count("AllocatePool"), 0u);
        EXPECT_TRUE(firmware.no_leaks()) << c.step;
    }
}

TEST_F(MeasureTest, NoBytesAreStillHandedOver)
{
    install_tcg2();
    // A size of 0 is no shortcut: the protocol is still called, and the record is unchanged
    // because it does not hold the data's size.
    EXPECT_EQ(efi_measure_blob(data, 0, measure_event_initrd), EFI_SUCCESS);
    ASSERT_EQ(tcg2.calls.size(), 1u);
    EXPECT_EQ(tcg2.calls[0].size, 0u);
    EXPECT_EQ(tcg2.calls[0].record, initrd_record);
}

TEST_F(MeasureTest, AnUnknownEventIsRefused)
{
    install_tcg2();
    // 2 is the first index past the table's two events; the others would read far outside it. The
    // refusal comes before any allocation and, unlike a failed measurement, prints nothing.
    for (UINT32 index : {2u, 64u, UINT32_MAX})
        EXPECT_EQ(efi_measure_blob(data, sizeof(data), index), EFI_INVALID_PARAMETER) << index;
    EXPECT_TRUE(tcg2.calls.empty());
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(MeasureTest, WarningsFollowTheThreshold)
{
    install_tcg2();
    tcg2.hash_status = EFI_DEVICE_ERROR;
    // A threshold of 3 is low enough to hide the warning. The status must still reach the caller,
    // since the threshold governs output only.
    log_threshold = 3;
    EXPECT_EQ(efi_measure_blob(data, sizeof(data), measure_event_initrd), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.output(), "");
}

} // namespace
