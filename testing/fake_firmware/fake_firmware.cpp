#include "testing/fake_firmware/internal.h"
#include "testing/fake_firmware/callers.h"
#include "testing/fake_firmware/stub_state.h"

#include <algorithm>
#include <cstdio>

#include "entry/options.h"
#include "firmware/system.h"
#include "testing/arch/arch_host.h"

namespace {

// The instance that services act on; null when none is alive.
fake_firmware *active;

// Names as template arguments, so every unimplemented slot gets a function
// of its own type that knows what it is called.
template <size_t N> struct service_name {
    // N includes the terminating zero, so s can be passed on as a C string. The array must stay
    // public, or the type could not be a template argument.
    char s[N];
    constexpr service_name(const char (&v)[N])
    {
        for (size_t i = 0; i < N; i++)
            s[i] = v[i];
    }
};

// Stands in a slot that has no implementation. The call is still logged with its arguments widened
// to 64 bits, and a rule can give it a status other than EFI_UNSUPPORTED.
template <service_name Name, class R, class... A> R EFIAPI unsupported_service(A... a)
{
    fake_firmware &fw = fake_firmware::current();
    const size_t index = fw.record(Name.s, {fw_arg(a)...});
    if constexpr (std::is_void_v<R>) {
        return;
    } else {
        if (auto s = fw.injected(index))
            return static_cast<R>(fw.leave(index, *s));
        return static_cast<R>(fw.leave(index, EFI_UNSUPPORTED));
    }
}

// Unlike unsupported_service it does not ask injected(): after the exit a call is a test failure
// whatever rules are set.
template <service_name Name, class R, class... A> R EFIAPI gone_service(A... a)
{
    fake_firmware &fw = fake_firmware::current();
    const size_t index = fw.record(Name.s, {fw_arg(a)...});
    ADD_FAILURE() << "boot service " << Name.s << " called after ExitBootServices";
    if constexpr (std::is_void_v<R>)
        return;
    else
        return static_cast<R>(fw.leave(index, EFI_UNSUPPORTED));
}

// R and A are deduced from the slot itself, so the stub gets exactly the signature of the table
// field.
template <service_name Name, class R, class... A> void set_unsupported(R (*&slot)(A...))
{
    slot = &unsupported_service<Name, R, A...>;
}

template <service_name Name, class R, class... A> void set_gone(R (*&slot)(A...))
{
    slot = &gone_service<Name, R, A...>;
}

// Used twice, by build() for the stubs and by trap_boot_services() after the exit. An implemented
// service missing from this list would go on working after ExitBootServices.
#define FW_BOOT_SLOTS(X)                                                                           \
    X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool)       \
    X(FreePool) X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent)           \
    X(CheckEvent) X(InstallProtocolInterface) X(ReinstallProtocolInterface)                       \
    X(UninstallProtocolInterface) X(HandleProtocol) X(RegisterProtocolNotify) X(LocateHandle)     \
    X(LocateDevicePath) X(InstallConfigurationTable) X(LoadImage) X(StartImage) X(Exit)           \
    X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount) X(Stall) X(SetWatchdogTimer)      \
    X(ConnectController) X(DisconnectController) X(OpenProtocol) X(CloseProtocol)                 \
    X(OpenProtocolInformation) X(ProtocolsPerHandle) X(LocateHandleBuffer) X(LocateProtocol)      \
    X(CalculateCrc32) X(CopyMem) X(SetMem) X(CreateEventEx)

// Used by build() alone: the runtime slots are not replaced at the exit, since runtime services
// outlive it.
#define FW_RUNTIME_SLOTS(X)                                                                        \
    X(GetTime) X(SetTime) X(GetWakeupTime) X(SetWakeupTime) X(SetVirtualAddressMap)               \
    X(ConvertPointer) X(GetVariable) X(GetNextVariableName) X(SetVariable)                        \
    X(GetNextHighMonotonicCount) X(ResetSystem) X(QueryVariableInfo)

} // namespace

const EFI_GUID fake_firmware::device_path_guid = {0x09576e91, 0x6d3f, 0x11d2,
                                                  {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

fake_firmware::fake_firmware() : fake_firmware(options{}) {}

fake_firmware::fake_firmware(const options &opts)
{
    if (active)
        ADD_FAILURE() << "two fake firmwares alive at once";
    active = this;
    build(opts);
}

fake_firmware::~fake_firmware()
{
    if (fw_system_table == &st_)
        fw_system_table = nullptr;
    release_arena();
    if (active == this)
        active = nullptr;
}

fake_firmware &fake_firmware::current()
{
    // A reference has to be returned, so there is no way to report the error to the caller.
    if (!active) {
        std::fprintf(stderr, "firmware service called with no fake_firmware alive\n");
        std::abort();
    }
    return *active;
}

void fake_firmware::build(const options &opts)
{
    opts_ = opts;
    descriptor_size_ = opts.descriptor_size;
    vendor_ = u"Tavro test firmware";

    map_arena(opts);

    st_.Hdr.Signature = 0x5453595320494249ull; // "IBI SYST"
    // Major version in the upper half, minor times ten in the lower: 2 and 70 give 0x00020046,
    // UEFI 2.7.
    st_.Hdr.Revision = (2u << 16) | 70u;
    st_.Hdr.HeaderSize = sizeof st_;
    st_.FirmwareVendor = vendor_.data();
    st_.FirmwareRevision = 0x10000;
    bs_.Hdr.Signature = 0x56524553544f4f42ull; // "BOOTSERV"
    bs_.Hdr.Revision = st_.Hdr.Revision;
    bs_.Hdr.HeaderSize = sizeof bs_;
    rt_.Hdr.Signature = 0x56524553544e5552ull; // "RUNTSERV"
    rt_.Hdr.Revision = st_.Hdr.Revision;
    rt_.Hdr.HeaderSize = sizeof rt_;

// The stubs go in first and the install functions below overwrite those that are implemented. In
// the opposite order the stubs would hide the real services.
#define FW_SET_UNSUPPORTED(slot) set_unsupported<#slot>(bs_.slot);
    FW_BOOT_SLOTS(FW_SET_UNSUPPORTED)
#undef FW_SET_UNSUPPORTED
#define FW_SET_UNSUPPORTED(slot) set_unsupported<#slot>(rt_.slot);
    FW_RUNTIME_SLOTS(FW_SET_UNSUPPORTED)
#undef FW_SET_UNSUPPORTED
    bs_.Reserved = nullptr;
    bs_.InstallMultipleProtocolInterfaces = nullptr;
    bs_.UninstallMultipleProtocolInterfaces = nullptr;
    rt_.UpdateCapsule = nullptr;
    rt_.QueryCapsuleCapabilities = nullptr;

    internal::install_boot_services(*this);
    internal::install_runtime_services(*this);
    internal::install_console(*this);

    st_.BootServices = &bs_;
    st_.RuntimeServices = &rt_;
    // Needs the handles from install_console(). It also checksums the tables, so the slots and the
    // two service pointers have to be set by now.
    refresh_console();
    refresh_tables();
    // Published last, when the table is complete.
    fw_system_table = &st_;
}

// Works on the table itself, so code that kept its own pointer to the boot services is caught as
// well.
void fake_firmware::internal::trap_boot_services(fake_firmware &fw)
{
#define FW_SET_GONE(slot) set_gone<#slot>(fw.bs_.slot);
    FW_BOOT_SLOTS(FW_SET_GONE)
#undef FW_SET_GONE
}

void fake_firmware::enter_exited_state()
{
    exited_ = true;
    internal::trap_boot_services(*this);
    // Optional, to imitate firmware that wipes these fields; otherwise the old pointers stay and
    // lead to the trapped slots.
    if (opts_.clear_table_on_exit) {
        st_.ConsoleInHandle = nullptr;
        st_.ConIn = nullptr;
        st_.ConsoleOutHandle = nullptr;
        st_.ConOut = nullptr;
        st_.StandardErrorHandle = nullptr;
        st_.StdErr = nullptr;
        st_.BootServices = nullptr;
    }
    update_crc();
}

// Goes by the state and not by the slots, so it also holds for a service function whose address
// was saved before the exit.
bool fake_firmware::check_boot_services(const char *service)
{
    if (!exited_)
        return true;
    ADD_FAILURE() << "boot service " << service << " called after ExitBootServices";
    return false;
}

// ---- recording and failure injection ----------------------------------

size_t fake_firmware::record(const char *service, std::vector<uint64_t> args, std::u16string text,
                             const EFI_GUID *guid)
{
    calls_.push_back(call{service, std::move(args), std::move(text),
                          guid ? std::optional<EFI_GUID>(*guid) : std::nullopt, EFI_SUCCESS,
                          opts_.record_callers ? fake_callers::walk_stack() : std::vector<uintptr_t>{}});
    const size_t index = calls_.size() - 1;
    // Hooks may call services themselves; they see a copy of the record.
    auto range = hooks_.equal_range(service);
    std::vector<call_hook> run;
    for (auto it = range.first; it != range.second; ++it)
        run.push_back(it->second);
    if (!run.empty()) {
        const call copy = calls_[index];
        for (auto &hook : run)
            hook(*this, copy);
    }
    return index;
}

std::optional<EFI_STATUS> fake_firmware::injected(size_t index)
{
    const call &c = calls_[index];
    for (rule &r : rules_) {
        if (r.at) {
            if (*r.at == index)
                return r.status;
            continue;
        }
        if (!r.service.empty() && r.service != c.service)
            continue;
        if (r.when) {
            if (r.when(c))
                return r.status;
            continue;
        }
        r.seen++;
        if (r.nth == 0 || r.nth == r.seen)
            return r.status;
    }
    return std::nullopt;
}

std::optional<EFI_STATUS> fake_firmware::injected(size_t index, std::initializer_list<out_param> outputs)
{
    const std::optional<EFI_STATUS> status = injected(index);
    if (!status || !opts_.poison_failed_outputs)
        return status;
    for (const out_param &o : outputs) {
        if (!o.where || (o.kept_when_too_small && *status == EFI_BUFFER_TOO_SMALL))
            continue;
        auto *bytes = static_cast<uint8_t *>(o.where);
        for (size_t i = 0; i < o.bytes; i++)
            bytes[i] = uint8_t(poison_value >> (8 * (i % 8)));
    }
    return status;
}

namespace {

bool report_poison(const char *service, const char *argument, uint64_t value)
{
    ADD_FAILURE() << service << " got " << argument << " = 0x" << std::hex << value
                  << ", the poison left in the output of a failed call";
    return false;
}

} // namespace

bool fake_firmware::check_unpoisoned(const char *service, const char *argument, uint64_t value)
{
    return !is_poison(value) || report_poison(service, argument, value);
}

bool fake_firmware::check_unpoisoned32(const char *service, const char *argument, uint32_t value)
{
    return !is_poison32(value) || report_poison(service, argument, value);
}

void fake_firmware::fail(const std::string &service, EFI_STATUS status, unsigned nth)
{
    rules_.push_back(rule{service, status, nth, 0, nullptr});
}

void fake_firmware::fail_if(const std::string &service, EFI_STATUS status, call_predicate when)
{
    rules_.push_back(rule{service, status, 0, 0, std::move(when)});
}

void fake_firmware::fail_at(size_t index, EFI_STATUS status)
{
    rules_.push_back(rule{"", status, 0, 0, nullptr, index});
}

void fake_firmware::on_call(const std::string &service, call_hook hook)
{
    hooks_.emplace(service, std::move(hook));
}

std::vector<fake_firmware::call> fake_firmware::calls(const std::string &service) const
{
    std::vector<call> out;
    for (const call &c : calls_)
        if (c.service == service)
            out.push_back(c);
    return out;
}

size_t fake_firmware::count(const std::string &service) const
{
    return std::count_if(calls_.begin(), calls_.end(), [&](const call &c) { return c.service == service; });
}

std::vector<std::string> fake_firmware::sequence(const std::vector<std::string> &services) const
{
    std::vector<std::string> out;
    // An empty list selects all services.
    for (const call &c : calls_)
        if (services.empty() || std::find(services.begin(), services.end(), c.service) != services.end())
            out.push_back(c.service);
    return out;
}

// ---- configuration tables ----------------------------------------------

void fake_firmware::refresh_tables()
{
    st_.NumberOfTableEntries = tables_.size();
    // Adding an entry can move the array, so the pointer is fetched again after each change. An
    // empty list is shown as null.
    st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
    update_crc();
}

void fake_firmware::install_table(const EFI_GUID &guid, void *table)
{
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if (efi_guid_equal(it->VendorGuid, guid)) {
            if (table)
                it->VendorTable = table;
            else
                tables_.erase(it);
            // Returning here matters: erase has invalidated the iterator, so the loop must not go
            // on.
            refresh_tables();
            return;
        }
    }
    // Removing a GUID that is not listed does nothing and reports nothing.
    if (table)
        tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
    refresh_tables();
}

void *fake_firmware::table(const EFI_GUID &guid) const
{
    for (const auto &t : tables_)
        if (efi_guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

std::vector<EFI_CONFIGURATION_TABLE> fake_firmware::tables() const { return tables_; }

bool fake_firmware::check_unpublished(const char *service, uint64_t start, uint64_t bytes)
{
    for (const auto &t : tables_) {
        const uint64_t at = reinterpret_cast<uintptr_t>(t.VendorTable);
        if (at >= start && at - start < bytes) {
            ADD_FAILURE() << service << " of memory at 0x" << std::hex << start << " that configuration table "
                          << to_string(t.VendorGuid) << " still points into (0x" << at << ")";
            return false;
        }
    }
    return true;
}

EFI_STATUS EFIAPI fake_firmware::internal::InstallConfigurationTable(const EFI_GUID *guid, VOID *table)
{
    FW_ENTER_BOOT_FULL("InstallConfigurationTable", {}, guid, fw_arg(guid), fw_arg(table));
    if (!fw.check_unpoisoned("InstallConfigurationTable", "Table", table))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!guid)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!table) {
        bool present = false;
        for (const auto &t : fw.tables_)
            present |= efi_guid_equal(t.VendorGuid, *guid);
        if (!present)
            FW_RETURN(EFI_NOT_FOUND);
    }
    fw.install_table(*guid, table);
    // The firmware keeps its table array in pool: the map moves on.
    fw.bump_key();
    FW_RETURN(EFI_SUCCESS);
}

// ---- table checksums ----------------------------------------------------

uint32_t fake_firmware::internal::crc32(const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // The common reflected CRC-32, starting from all ones and inverted at the end: the text
    // "123456789" gives 0xcbf43926.
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; i++) {
        crc ^= p[i];
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is applied only when a 1 is shifted out.
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void fake_firmware::update_crc()
{
    // The checksum covers its own field, which must count as zero. Without clearing it, the old
    // value would enter the new sum.
    st_.Hdr.CRC32 = 0;
    st_.Hdr.CRC32 = internal::crc32(&st_, sizeof st_);
    bs_.Hdr.CRC32 = 0;
    bs_.Hdr.CRC32 = internal::crc32(&bs_, sizeof bs_);
    rt_.Hdr.CRC32 = 0;
    rt_.Hdr.CRC32 = internal::crc32(&rt_, sizeof rt_);
}

EFI_STATUS EFIAPI fake_firmware::internal::CalculateCrc32(VOID *data, UINTN data_size, UINT32 *crc)
{
    FW_ENTER_BOOT_OUT("CalculateCrc32", {}, nullptr, (out(crc)), fw_arg(data), data_size, fw_arg(crc));
    if (!data || !crc || data_size == 0)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *crc = crc32(data, data_size);
    FW_RETURN(EFI_SUCCESS);
}

uint32_t fake_firmware::crc32(const void *data, size_t size) { return internal::crc32(data, size); }

// ---- helpers for tests ---------------------------------------------------

FirmwareTest::FirmwareTest() { reset_stub_state(); }

std::string to_string(const EFI_GUID &g)
{
    // The text takes 36 characters and a terminator. Data4 is printed byte by byte, its first two
    // bytes forming the fourth group.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // Combines a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The length check keeps a high surrogate at the end from looking past the text.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (c >= 0xd800 && c <= 0xdfff) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // stands in.
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Six bits go into each following byte and the rest into the first: U+00E9 becomes C3
            // A9.
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}
