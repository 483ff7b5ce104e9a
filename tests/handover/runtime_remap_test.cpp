// The runtime virtual-map decision from the SMBIOS processor record, and
// the SMBIOS lookups it rests on.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/smbios.h"
#include "entry/options.h"
#include "handover/runtime_remap.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "tests/handover/fake_smbios.h"

namespace {

// Compared with the whole captured output, so one extra message would fail a case too. The text
// ends in "\r\n" because the console output carries a carriage return before each line feed.
constexpr char warning_text[] = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";

struct RuntimeRemapDecision : FirmwareTest {
    fake_smbios smbios;
    // The fake is installed once, by address. Tests then change its records or status and the next
    // search sees the change, without installing it again.
    RuntimeRemapDecision() { fw.install_protocol(nullptr, &smbios.protocol); }
};

struct decision_case {
    const char *what;
    // Each inner vector holds the raw bytes of one structure, in table order.
    std::vector<std::vector<UINT8>> records;
    bool keeps_virtual_map; // the warning is printed and opt_no_vamap is left alone
};

TEST_F(RuntimeRemapDecision, ProcessorRecordDecides)
{
    const std::string altra = "Ampere(TM) Altra(TM) Processor";
    // Arguments of processor() are the ID, the version's string number and the strings. An ID
    // decides by itself: 0x0A16FFF1 still matches although bits 15..4 differ, while 0x8A160001
    // does not. When the ID fails, the version string must begin with "eMAG" or the whole Altra
    // prefix, in exact case. The last row has a matching second processor record that must not be
    // reached.
    const decision_case cases[] = {
        {"first processor ID", {processor(0x0A160001, 1, {"Some CPU"})}, true},
        {"second processor ID", {processor(0x0A160002, 0, {})}, true},
        {"ID differing only in bits 15..4", {processor(0x0A16FFF1, 1, {"Some CPU"})}, true},
        {"ID with bit 31 set", {processor(0x8A160001, 1, {"Some CPU"})}, false},
        {"ID with 3 in bits 3..0", {processor(0x0A160003, 1, {"Some CPU"})}, false},
        {"ID with 3 in bits 3..0, eMAG version", {processor(0x0A160003, 1, {"eMAG 8180"})}, true},
        {"whole Altra prefix", {processor(0, 1, {altra})}, true},
        {"Altra prefix followed by more", {processor(0, 1, {altra + " Q80-30"})}, true},
        {"eMAG alone", {processor(0, 1, {"eMAG"})}, true},
        {"Altra prefix in another case", {processor(0, 1, {"ampere(tm) altra(tm) processor"})}, false},
        {"eMAG in another case", {processor(0, 1, {"EMAG"})}, false},
        {"word inside the Altra prefix", {processor(0, 1, {"Ampere(TM) Altra(TM) Max Processor"})}, false},
        {"Altra prefix cut short", {processor(0, 1, {"Ampere(TM) Altra(TM) Proc"})}, false},
        {"eMAG not at the start", {processor(0, 1, {"An eMAG"})}, false},
        {"version is the second string", {processor(0, 2, {"Socket 0", "eMAG"})}, true},
        {"version number 0 ignores the strings", {processor(0, 0, {"eMAG"})}, false},
        {"version number past the set", {processor(0, 3, {"eMAG"})}, false},
        {"version number at the end of the set", {processor(0, 2, {"eMAG"})}, false},
        {"empty string set", {processor(0, 1, {})}, false},
        {"no processor record", {structure(1, 0x1B, {"Vendor", "eMAG"})}, false},
        {"other types are skipped", {structure(1, 0x1B, {"x"}), processor(0x0A160001, 0, {})}, true},
        {"first processor record counts", {processor(0, 1, {"Other"}), processor(0x0A160001, 1, {"eMAG"})}, false},
    };
    for (const decision_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A match leaves opt_no_vamap as it was, so without this reset the 1 set by an earlier
        // non-matching case would carry over and fail the next matching one.
        efi_reset_boot_options();
        fw.clear_output();
        smbios.records = c.records;
        // The fake appends every handle it is asked for; clearing the list makes the count below
        // belong to this case alone.
        smbios.handles_asked.clear();

        ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);

        EXPECT_EQ(opt_no_vamap, c.keeps_virtual_map ? 0 : 1);
        EXPECT_EQ(fw.output(), c.keeps_virtual_map ? warning_text : "");
        // One search, from the first structure.
        ASSERT_EQ(smbios.handles_asked.size(), 1u);
        EXPECT_EQ(smbios.handles_asked[0], SMBIOS_HANDLE_PI_RESERVED);
    }
}

// A matching machine does not clear an option that was already set: the decision prints its
// warning but leaves the 1 in place.
TEST_F(RuntimeRemapDecision, NovamapStaysSetOnAMatchingMachine)
{
    opt_no_vamap = 1;
    smbios.records = {processor(0x0A160001, 1, {"eMAG"})};
    ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(fw.output(), warning_text);
}

// Warning level: shown at the default threshold, hidden from 4 down.
TEST_F(RuntimeRemapDecision, TheWarningIsOfWarningLevel)
{
    smbios.records = {processor(0x0A160001, 0, {})};
    for (INT32 threshold : {3, 4, 5}) {
        SCOPED_TRACE(threshold);
        efi_reset_boot_options();
        // Set after the reset, so the reset cannot undo it.
        log_threshold = threshold;
        fw.clear_output();
        ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);
        EXPECT_EQ(fw.output(), threshold > 4 ? warning_text : "");
        // The decision does not depend on the warning being visible: at 3 and 4 nothing is printed
        // and the map is still kept.
        EXPECT_EQ(opt_no_vamap, 0);
    }
}

// The record would match by ID and by version, so the 1 in opt_no_vamap can only come from the
// failed search. The failure is not passed on: the call still returns EFI_SUCCESS.
TEST_F(RuntimeRemapDecision, FailingGetNextSkipsTheMapSilently)
{
    smbios.records = {processor(0x0A160001, 1, {"eMAG"})};
    smbios.get_next_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(RuntimeRemapDecision, AsksForTheProcessorType)
{
    smbios.records = {structure(4, 0x30, {}), structure(17, 0x28, {})};
    const UINT8 *found = efi_find_smbios_structure(17);
    // The result points into the table itself, not to a copy, and the type 4 record ahead of it is
    // passed over.
    EXPECT_EQ(found, smbios.records[1].data());
    EXPECT_EQ(efi_find_smbios_structure(2), nullptr);
}

// A fixture of its own, since RuntimeRemapDecision installs the protocol in its constructor.
struct RuntimeRemapWithoutSmbios : FirmwareTest {};

TEST_F(RuntimeRemapWithoutSmbios, NoProtocolSkipsTheMapSilently)
{
    EXPECT_EQ(efi_find_smbios_structure(4), nullptr);
    ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(RuntimeRemapWithoutSmbios, FailingLocateProtocolSkipsTheMap)
{
    // The protocol is present and its record matches, so only the refused LocateProtocol can lead
    // to the skipped map. The empty handle list shows that no search was started.
    fake_smbios smbios;
    smbios.records = {processor(0x0A160001, 1, {"eMAG"})};
    fw.install_protocol(nullptr, &smbios.protocol);
    fw.fail("LocateProtocol", EFI_DEVICE_ERROR);
    ASSERT_EQ(efi_decide_runtime_remap(), EFI_SUCCESS);
    EXPECT_EQ(opt_no_vamap, 1);
    EXPECT_TRUE(smbios.handles_asked.empty());
}

// ---- string lookup ------------------------------------------------------

const char *lookup(const std::vector<UINT8> &s, UINT8 number)
{
    // The lookup takes the address of the byte that holds the number. Passing a local byte lets a
    // test try any number without altering the record.
    return efi_find_smbios_string(s.data(), &number);
}

TEST(SmbiosString, NumbersCountFromOneAndStopAtTheEmptyString)
{
    const std::vector<UINT8> s = structure(4, 0x30, {"first", "second"});
    // The strings start right after the 0x30 bytes of the formatted part. "first" takes 6 bytes
    // with its terminator and "second" takes 7, so the empty string that ends the set lies at
    // offset 13.
    const char *set = reinterpret_cast<const char *>(s.data() + 0x30);
    EXPECT_EQ(lookup(s, 0), nullptr);
    EXPECT_STREQ(lookup(s, 1), "first");
    EXPECT_EQ(lookup(s, 1), set);
    EXPECT_STREQ(lookup(s, 2), "second");
    // Right where the set ends: its terminating empty string.
    EXPECT_EQ(lookup(s, 3), set + 13);
    EXPECT_STREQ(lookup(s, 3), "");
    // One past the terminating empty string there is nothing left to return, so number 4 gives
    // null where number 3 still gave "".
    EXPECT_EQ(lookup(s, 4), nullptr);
    EXPECT_EQ(lookup(s, 255), nullptr);
}

TEST(SmbiosString, EmptySet)
{
    const std::vector<UINT8> s = structure(4, 0x1A, {});
    EXPECT_STREQ(lookup(s, 1), ""); // the first position, even in an empty set
    EXPECT_EQ(lookup(s, 2), nullptr);
}

TEST(SmbiosString, NumberIsReadFromTheGivenByte)
{
    std::vector<UINT8> s = structure(4, 0x30, {"a", "b"});
    // The version byte lies inside the formatted part, so changing it selects another string
    // without moving the set.
    s[smbios_processor_version_offset] = 2;
    EXPECT_STREQ(efi_find_smbios_string(s.data(), s.data() + smbios_processor_version_offset), "b");
    // A null record gives null even though the number's address is valid.
    EXPECT_EQ(efi_find_smbios_string(nullptr, s.data() + smbios_processor_version_offset), nullptr);
}

} // namespace
