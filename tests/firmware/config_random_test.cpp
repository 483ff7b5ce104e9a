// Configuration-table lookup and random bytes from the firmware's RNG.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/rng.h"
#include "firmware/config_table.h"
#include "firmware/random.h"
#include "firmware/system.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

// The three values catch a compare that looks at only part of a GUID: guid_b shares its first 15
// bytes with guid_a, and guid_c shares everything after the first four.
constexpr EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID guid_b = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
constexpr EFI_GUID guid_c = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Copies the 16 bytes as they lie in memory. The first three GUID fields are integers, so on a
// little-endian machine their bytes come out low byte first.
std::vector<UINT8> bytes_of(const EFI_GUID &g)
{
    const auto *p = reinterpret_cast<const UINT8 *>(&g);
    return std::vector<UINT8>(p, p + 16);
}

// ---- configuration tables ---------------------------------------------------

struct ConfigTableTest : FirmwareTest {
    // Only the addresses of these matter; a lookup result is compared with them and never read
    // through.
    int table_1 = 1, table_2 = 2, table_3 = 3;
    // A table of the test's own, for counts the fake would not produce.
    EFI_CONFIGURATION_TABLE own[3] = {{guid_a, &table_1}, {guid_b, &table_2}, {guid_a, &table_3}};
    // Points the system table at the array above. The count is passed separately, so it can
    // disagree with the three entries that are really there.
    void use_own(UINTN count)
    {
        fw.system_table()->ConfigurationTable = own;
        fw.system_table()->NumberOfTableEntries = count;
    }
};

TEST_F(ConfigTableTest, FindsTheFirstEntryWithTheGuid)
{
    // Installed in the reverse of the lookup order, so returning simply the first entry would fail
    // the next check.
    fw.install_table(guid_b, &table_2);
    fw.install_table(guid_a, &table_1);
    EXPECT_EQ(efi_lookup_config_table(guid_a), &table_1);
    EXPECT_EQ(efi_lookup_config_table(guid_b), &table_2);
    EXPECT_EQ(efi_lookup_config_table(guid_c), nullptr);

    // The array holds guid_a in slots 0 and 2 with different tables, which shows which duplicate
    // wins.
    use_own(3);
    EXPECT_EQ(efi_lookup_config_table(guid_a), &table_1) << "the earlier of two entries";
    EXPECT_EQ(efi_lookup_config_table(guid_b), &table_2) << "differs from guid_a in its last byte only";
}

TEST_F(ConfigTableTest, EmptyTableFindsNothing)
{
    use_own(0);
    EXPECT_EQ(efi_lookup_config_table(guid_a), nullptr);
    // The pointer has to be checked as well as the count: with five entries claimed and no array,
    // a loop driven by the count alone would read through null.
    fw.system_table()->ConfigurationTable = nullptr;
    fw.system_table()->NumberOfTableEntries = 5;
    EXPECT_EQ(efi_lookup_config_table(guid_a), nullptr) << "no table behind the count";
}

TEST_F(ConfigTableTest, CountIsItsLowSigned32Bits)
{
    // Upper half ignored: one entry is looked at.
    use_own((UINTN(1) << 32) | 2);
    EXPECT_EQ(efi_lookup_config_table(guid_b), &table_2);
    // The low half is 1, so only slot 0 is examined and guid_b in slot 1 stays unseen. A 64-bit
    // count would run far past the array.
    use_own((UINTN(7) << 32) | 1);
    EXPECT_EQ(efi_lookup_config_table(guid_a), &table_1);
    EXPECT_EQ(efi_lookup_config_table(guid_b), nullptr);
    // Negative as a 32-bit count: nothing is read (the array has only 3).
    use_own(0x80000000u);
    EXPECT_EQ(efi_lookup_config_table(guid_a), nullptr);
    // As a signed 32-bit value this is -1, so the loop must not start. Read as unsigned it would
    // be over four billion entries.
    use_own(0xFFFFFFFFu);
    EXPECT_EQ(efi_lookup_config_table(guid_a), nullptr);
}

TEST_F(ConfigTableTest, SeesTablesInstalledBetweenLookups)
{
    // This first miss matters: a lookup that remembered its answer would fail the next step.
    // Installing the same GUID again replaces the entry, and a null table removes it.
    EXPECT_EQ(efi_lookup_config_table(guid_c), nullptr);
    fw.install_table(guid_c, &table_3);
    EXPECT_EQ(efi_lookup_config_table(guid_c), &table_3);
    fw.install_table(guid_c, &table_1);
    EXPECT_EQ(efi_lookup_config_table(guid_c), &table_1);
    fw.install_table(guid_c, nullptr);
    EXPECT_EQ(efi_lookup_config_table(guid_c), nullptr);
}

// ---- random bytes ---------------------------------------------------------------

struct rng_fake {
    // The firmware-style callbacks are plain functions without a context argument, so they reach
    // the recording fields through the static self pointer. That allows one live rng_fake at a
    // time.
    EFI_RNG_PROTOCOL protocol;
    EFI_STATUS answer = EFI_SUCCESS;
    std::vector<UINTN> lengths;
    std::vector<const EFI_RNG_ALGORITHM *> algorithms;

    static rng_fake *self;
    static EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) { return EFI_UNSUPPORTED; }
    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *p, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                     UINT8 *value)
    {
        // Checks that the caller passes back the very interface it located, as UEFI protocol calls
        // require.
        EXPECT_EQ(p, &self->protocol);
        self->lengths.push_back(length);
        self->algorithms.push_back(algorithm);
        // Writes even when failing, so the test sees the buffer left as is.
        for (UINTN i = 0; i < length; i++)
            value[i] = static_cast<UINT8>(0xC0 + i);
        return self->answer;
    }
    // The constructor fills the function pointers and publishes the object; installing the
    // protocol in the firmware is left to each test.
    rng_fake() : protocol{get_info, get_rng} { self = this; }
    ~rng_fake() { self = nullptr; }
};
rng_fake *rng_fake::self;

struct RandomTest : FirmwareTest {
    rng_fake rng;
};

TEST_F(RandomTest, OneDrawWithTheDefaultAlgorithm)
{
    fw.install_protocol(nullptr, &rng.protocol);
    // Both sizes must be met by a single GetRNG call for the full length. The null algorithm asks
    // the firmware for its default.
    for (UINT64 size : {UINT64(4), UINT64(8)}) {
        rng.lengths.clear();
        rng.algorithms.clear();
        std::vector<UINT8> buffer(size, 0);
        ASSERT_EQ(efi_get_random_bytes(size, buffer.data()), EFI_SUCCESS);
        ASSERT_EQ(rng.lengths.size(), 1u) << size;
        EXPECT_EQ(rng.lengths[0], size);
        EXPECT_EQ(rng.algorithms[0], nullptr);
        for (UINT64 i = 0; i < size; i++)
            EXPECT_EQ(buffer[i], 0xC0 + i);
    }
}

TEST_F(RandomTest, NoProtocolIsNotFound)
{
    UINT8 buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_NOT_FOUND);
    // With nothing located the RNG must not be called and the buffer must keep its contents.
    EXPECT_TRUE(rng.lengths.empty());
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(fw.count("LocateProtocol"), 1u);
}

TEST_F(RandomTest, AProtocolFoundWithoutAnInterfaceIsNotFound)
{
    // LocateProtocol succeeds here but hands back a null interface, so checking the status alone
    // would lead to a call through null.
    fw.install_protocol(nullptr, efi_protocol_guid<EFI_RNG_PROTOCOL>::value, nullptr);
    UINT8 buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls("LocateProtocol").at(0).status, EFI_SUCCESS);
    EXPECT_EQ(buffer[0], 1);
}

TEST_F(RandomTest, FirmwareStatusesPassUnchanged)
{
    fw.install_protocol(nullptr, &rng.protocol);
    rng.answer = EFI_DEVICE_ERROR;
    UINT8 buffer[8] = {};
    EXPECT_EQ(efi_get_random_bytes(8, buffer), EFI_DEVICE_ERROR);
    // The fake writes 0xC0 + i before it reports the error, so byte 7 is 0xC7. The caller neither
    // clears nor restores the buffer on failure.
    EXPECT_EQ(buffer[7], 0xC7) << "left as GetRNG left it";

    rng.answer = EFI_NOT_READY;
    EXPECT_EQ(efi_get_random_bytes(8, buffer), EFI_NOT_READY);

    rng.lengths.clear();
    // A failure of the lookup itself is also returned as it is, not turned into EFI_NOT_FOUND, and
    // no draw is attempted.
    fw.fail("LocateProtocol", EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_get_random_bytes(8, buffer), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(rng.lengths.empty());
}

// A lookup that fails but leaves an interface in its output finds nothing:
// the output of a failed call is never called through.
TEST_F(RandomTest, InterfaceLeftByAFailedLookupIsNotUsed)
{
    EFI_HANDLE h = fw.install_protocol(nullptr, &rng.protocol);
    fw.set_poison_failed_outputs(false); // the hook's interface is what the failed lookup leaves
    const auto fail_leaving_interface = [this](const char *service) {
        fw.clear_hooks();
        fw.clear_failures();
        // Both services take the interface's place as their third argument.
        fw.on_call(service, [this](fake_firmware &, const fake_firmware::call &c) {
            *reinterpret_cast<VOID **>(c.args[2]) = &rng.protocol;
        });
        fw.fail(service, EFI_NOT_FOUND);
    };

    EFI_RNG_PROTOCOL *found = &rng.protocol;
    fail_leaving_interface("HandleProtocol");
    EXPECT_EQ(efi_handle_protocol(h, &found), EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    found = &rng.protocol;
    fail_leaving_interface("LocateProtocol");
    EXPECT_EQ(efi_locate_protocol(&found), EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    UINT8 buffer[4];
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_NOT_FOUND);
    EXPECT_TRUE(rng.lengths.empty());
}

TEST_F(RandomTest, ProtocolIsLocatedAnewEachTime)
{
    UINT8 buffer[4];
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_NOT_FOUND);
    EFI_HANDLE h = fw.install_protocol(nullptr, &rng.protocol);
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_SUCCESS);
    fw.uninstall_protocol(h, efi_protocol_guid<EFI_RNG_PROTOCOL>::value);
    EXPECT_EQ(efi_get_random_bytes(4, buffer), EFI_NOT_FOUND);
    // Of the three requests only the middle one found the protocol. An interface pointer kept from
    // it would have made the last request draw again.
    EXPECT_EQ(rng.lengths.size(), 1u);
}

TEST(RngDefinitions, GuidsInMemoryOrder)
{
    EXPECT_EQ(bytes_of(efi_protocol_guid<EFI_RNG_PROTOCOL>::value),
              (std::vector<UINT8>{0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29,
                                  0x1f, 0x44}));
    EXPECT_EQ(bytes_of(EFI_RNG_ALGORITHM_RAW),
              (std::vector<UINT8>{0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6,
                                  0x85, 0x61}));
    // GetRNG is the second function pointer, after one 8-byte pointer, so this holds for 64-bit
    // targets.
    EXPECT_EQ(offsetof(EFI_RNG_PROTOCOL, GetRNG), 8u);
}

} // namespace
