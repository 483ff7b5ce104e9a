// Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/options.h"
#include "handover/secure_boot.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace {

constexpr UINT32 volatile_attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from volatile_attrs only in the non-volatile bit, which decides whether the loader's
// variable counts.
constexpr UINT32 stored_attrs = volatile_attrs | EFI_VARIABLE_NON_VOLATILE;

constexpr char unknown_message[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
constexpr char enabled_message[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";

struct variable_value {
    UINT32 attributes;
    std::vector<UINT8> data;
};

struct state_case {
    const char *what;
    // An empty optional means that the variable does not exist, which is a different case from one
    // that exists but cannot be read into one byte.
    std::optional<variable_value> secure_boot, setup_mode, mok_state;
    secure_boot_state expected;
    const char *message; // with the "efi=debug" threshold
};

struct SecureBootState : FirmwareTest {
    // Back to no variables, no calls and no output.
    void forget_all()
    {
        // Tests store these names under either GUID, so each name is deleted under both. A size of
        // 0 deletes; the status is dropped because most of the pairs do not exist.
        for (const char16_t *name : {u"SecureBoot", u"SetupMode", u"MokSBStateRT"})
            for (const EFI_GUID *guid : {&EFI_GLOBAL_VARIABLE, &MOK_STATE_VARIABLE_GUID})
                (void)fw.runtime_services()->SetVariable(name, guid, 0, 0, nullptr);
        // Comes after the deletions, whose SetVariable calls would otherwise break the checks that
        // the query writes nothing.
        fw.clear_calls();
        fw.clear_output();
    }
    void set(const char16_t *name, const EFI_GUID &guid, const std::optional<variable_value> &v)
    {
        // An absent value is simply not stored; this relies on forget_all() having removed what
        // the previous case left.
        if (v)
            fw.set_variable(name, guid, v->attributes, v->data);
    }
};

TEST_F(SecureBootState, ByTheThreeVariables)
{
    const variable_value one{stored_attrs, {1}};
    const variable_value zero{stored_attrs, {0}};
    // SecureBoot decides first: absent means off, unreadable means unknown, 0 means off. With 1 or
    // 5, a SetupMode of 1 turns the answer off, while an absent or unreadable one counts as not in
    // setup mode. Last, MokSBStateRT turns it off only if it is exactly one byte, holds 1 and is
    // volatile: {volatile, 1} gives off, but {stored, 1}, {volatile, 2} and {volatile, 1 0} leave
    // it on.
    const state_case cases[] = {
        {"SecureBoot absent", std::nullopt, one, variable_value{volatile_attrs, {0}}, secure_boot_off, ""},
        {"SecureBoot two bytes long", variable_value{stored_attrs, {1, 0}}, zero, std::nullopt, secure_boot_unknown,
         unknown_message},
        {"SecureBoot 0", zero, zero, std::nullopt, secure_boot_off, ""},
        {"setup mode", one, one, std::nullopt, secure_boot_off, ""},
        {"enforced", one, zero, std::nullopt, secure_boot_on, enabled_message},
        {"enforced, SetupMode absent", one, std::nullopt, std::nullopt, secure_boot_on, enabled_message},
        {"enforced, SetupMode unreadable", one, variable_value{stored_attrs, {1, 1}}, std::nullopt, secure_boot_on,
         enabled_message},
        {"loader turned verification off", one, zero, variable_value{volatile_attrs, {1}}, secure_boot_off, ""},
        {"loader state stored in flash", one, zero, variable_value{stored_attrs, {1}}, secure_boot_on,
         enabled_message},
        {"loader state 2", one, zero, variable_value{volatile_attrs, {2}}, secure_boot_on, enabled_message},
        {"loader state too long", one, zero, variable_value{volatile_attrs, {1, 0}}, secure_boot_on,
         enabled_message},
        {"SecureBoot 5", variable_value{stored_attrs, {5}}, zero, std::nullopt, secure_boot_on, enabled_message},
    };
    for (const state_case &c : cases) {
        SCOPED_TRACE(c.what);
        forget_all();
        // High enough to show the enabled notice, which the default threshold hides.
        log_threshold = 10;
        set(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
        set(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
        set(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID, c.mok_state);

        EXPECT_EQ(efi_query_secure_boot(), c.expected);

        EXPECT_EQ(fw.output(), c.message);
        EXPECT_EQ(fw.count("SetVariable"), 0u);
    }
}

TEST_F(SecureBootState, SameVariableNamesUnderOtherGuidsDoNotCount)
{
    // An arbitrary GUID that is neither the global one nor the loader's.
    const EFI_GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    fw.set_variable(u"SecureBoot", other, stored_attrs, {1});
    // The variable under the foreign GUID is not found, so this is the "SecureBoot absent" answer,
    // off.
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_off);

    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {1});
    fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attrs, {1});
    // The loader's variable has the value and attributes that would turn Secure Boot off, but
    // under the global GUID it is not looked at.
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_on);
}

TEST_F(SecureBootState, ReadFailureOtherThanAbsenceIsUndetermined)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {0});
    // The last argument picks the call that fails, here the first, which is the read of
    // SecureBoot. The stored value is 0, so an answer of off would mean the error had been
    // ignored.
    fw.fail("GetVariable", EFI_DEVICE_ERROR, 1);
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_unknown);
    EXPECT_EQ(fw.output(), unknown_message);
    // An undetermined state ends the query at once; the other two variables are not read.
    EXPECT_EQ(fw.count("GetVariable"), 1u);
}

// A read that fails but leaves a byte behind says nothing: "SetupMode" and
// the loader's variable count as unread, and Secure Boot stays on.
TEST_F(SecureBootState, BytesLeftByAFailedReadDoNotCount)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attrs, {0});
    fw.set_variable(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID, volatile_attrs, {0});
    fw.set_poison_failed_outputs(false); // the hook's byte is what the failed read leaves
    fw.on_call("GetVariable", [](fake_firmware &, const fake_firmware::call &c) {
        if (c.args[4] != 0)
            *reinterpret_cast<UINT8 *>(c.args[4]) = 1;
    });
    fw.fail_if("GetVariable", EFI_DEVICE_ERROR, [](const fake_firmware::call &c) { return c.text != u"SecureBoot"; });
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_on);
    EXPECT_EQ(fw.count("GetVariable"), 3u);
}

TEST_F(SecureBootState, EnabledNoticeIsHiddenByDefault)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {1});
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_on);
    EXPECT_EQ(fw.output(), "");
}

TEST_F(SecureBootState, ReadsOneByteEach)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attrs, {0});
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_on);
    auto reads = fw.calls("GetVariable");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].text, u"SecureBoot");
    EXPECT_EQ(reads[1].text, u"SetupMode");
    EXPECT_EQ(reads[2].text, u"MokSBStateRT");
    // Attributes are asked for only of the loader's variable.
    EXPECT_EQ(reads[0].args[2], 0u);
    EXPECT_EQ(reads[1].args[2], 0u);
    // The attributes are needed here to reject a loader variable that is stored in flash.
    EXPECT_NE(reads[2].args[2], 0u);
    // Argument 5 is the size on entry. With room for one byte, a longer variable fails to read
    // instead of being cut down to its first byte.
    for (const auto &r : reads)
        EXPECT_EQ(r.args[5], 1u);
}

TEST_F(SecureBootState, ReadsOnlyWhatTheAnswerNeeds)
{
    // "SetupMode" is read whenever "SecureBoot" was, the loader's variable
    // only when the firmware's own two left Secure Boot on.
    struct row {
        const char *what;
        std::optional<variable_value> secure_boot, setup_mode;
        // Names in the order in which they must be read, compared as a whole list, so a missing,
        // extra or swapped read fails the row.
        std::vector<std::u16string> reads;
    };
    // SecureBoot 0 already settles the answer, yet SetupMode is still read; a missing or
    // unreadable SecureBoot stops before it.
    const row rows[] = {
        {"SecureBoot absent", std::nullopt, variable_value{stored_attrs, {0}}, {u"SecureBoot"}},
        {"SecureBoot unreadable", variable_value{stored_attrs, {1, 1}}, variable_value{stored_attrs, {0}},
         {u"SecureBoot"}},
        {"SecureBoot 0", variable_value{stored_attrs, {0}}, variable_value{stored_attrs, {0}},
         {u"SecureBoot", u"SetupMode"}},
        {"setup mode", variable_value{stored_attrs, {1}}, variable_value{stored_attrs, {1}},
         {u"SecureBoot", u"SetupMode"}},
        {"enforced", variable_value{stored_attrs, {1}}, std::nullopt, {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        forget_all();
        set(u"SecureBoot", EFI_GLOBAL_VARIABLE, r.secure_boot);
        set(u"SetupMode", EFI_GLOBAL_VARIABLE, r.setup_mode);
        (void)efi_query_secure_boot();
        std::vector<std::u16string> reads;
        for (const auto &c : fw.calls("GetVariable"))
            reads.push_back(c.text);
        EXPECT_EQ(reads, r.reads);
    }
}

TEST_F(SecureBootState, MessagesAtTheirLevels)
{
    // The error shows from threshold 4 up, the notice from 7 up.
    struct row {
        const char *what;
        // Two bytes make the state unknown and bring up the error; one byte of 1 brings up the
        // notice.
        std::vector<UINT8> secure_boot;
        int32_t threshold;
        const char *message;
    };
    // A message is shown only when the threshold is greater than its level. The error has level 3,
    // so 3 hides it and 4 shows it; the notice has level 6, so 6 hides it and 7 shows it.
    const row rows[] = {
        {"error, quiet", {1, 0}, 3, ""},
        {"error, just above its level", {1, 0}, 4, unknown_message},
        {"notice at its own level", {1}, 6, ""},
        {"notice, just above its level", {1}, 7, enabled_message},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        forget_all();
        // forget_all() does not touch the threshold, so each row has to set its own.
        log_threshold = r.threshold;
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, r.secure_boot);
        (void)efi_query_secure_boot();
        EXPECT_EQ(fw.output(), r.message);
    }
}

} // namespace
