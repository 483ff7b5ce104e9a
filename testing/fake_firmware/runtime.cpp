// Runtime services: variables, the virtual address map, time.
#include "testing/fake_firmware/internal.h"

namespace {

// Provides runtime services backed by plain members of the fake: a variable store, a settable
// clock and a log of address map calls. Variables sit in one map keyed by name and GUID, which the
// test-side accessors and the variable services share. Once exited_ is set, the services hide
// variables without runtime access and limit what can be written, while the accessors go on seeing
// everything. The table must be filled by install_runtime_services() before code can call through
// it. This mask holds the attribute bits that SetVariable accepts.
constexpr uint32_t known_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

} // namespace

// Stores the variable without the checks SetVariable makes. It can replace one that has other
// attributes, create one with empty data, or change one after the exit.
void fake_firmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                                 const std::vector<uint8_t> &data)
{
    variables_[{name, internal::guid_key(guid)}] = variable{attributes, data};
}

// Returns a copy, so later writes do not alter it. It ignores exited_, which lets a test look at
// variables the services no longer show.
std::optional<fake_firmware::variable> fake_firmware::get_variable(const std::u16string &name,
                                                                   const EFI_GUID &guid) const
{
    auto it = variables_.find({name, internal::guid_key(guid)});
    if (it == variables_.end())
        return std::nullopt;
    return it->second;
}

// Sets only the entries listed here and leaves the rest of the table as it was.
void fake_firmware::internal::install_runtime_services(fake_firmware &fw)
{
    EFI_RUNTIME_SERVICES &rt = fw.rt_;
    rt.GetTime = GetTime;
    rt.SetVirtualAddressMap = SetVirtualAddressMap;
    rt.GetVariable = GetVariable;
    rt.GetNextVariableName = GetNextVariableName;
    rt.SetVariable = SetVariable;
    rt.ResetSystem = ResetSystem;
}

EFI_STATUS EFIAPI fake_firmware::internal::GetTime(EFI_TIME *time, VOID *capabilities)
{
    FW_ENTER_OUT("GetTime", {}, nullptr, (out(time), out_bytes(capabilities, 12)), fw_arg(time),
                 fw_arg(capabilities));
    if (!time)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const uint64_t seconds = fw.now_100ns_ / 10000000;
    *time = EFI_TIME{};
    time->Year = 2026;
    time->Month = 1;
    time->Day = 1;
    time->Hour = static_cast<UINT8>(seconds / 3600 % 24);
    time->Minute = static_cast<UINT8>(seconds / 60 % 60);
    time->Second = static_cast<UINT8>(seconds % 60);
    time->Nanosecond = static_cast<UINT32>(fw.now_100ns_ % 10000000 * 100);
    time->TimeZone = 0x7ff; // unspecified
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetVirtualAddressMap(UINTN memory_map_size, UINTN descriptor_size,
                                                                UINT32 descriptor_version,
                                                                EFI_MEMORY_DESCRIPTOR *virtual_map)
{
    fake_firmware &fw = fake_firmware::current();
    // The arguments are kept even when a failure is injected.
    virtual_map_call c{memory_map_size, descriptor_size, descriptor_version, {}};
    // A poisoned size or pointer is refused below; it must not be read here.
    if (virtual_map && memory_map_size && !fake_firmware::is_poison(memory_map_size) &&
        !fake_firmware::is_poison(virtual_map))
        c.map.assign(reinterpret_cast<const uint8_t *>(virtual_map),
                     reinterpret_cast<const uint8_t *>(virtual_map) + memory_map_size);
    fw.vamap_calls_.push_back(std::move(c));
    const size_t call_index =
        fw.record("SetVirtualAddressMap", {memory_map_size, descriptor_size, descriptor_version, fw_arg(virtual_map)});
    if (auto injected_status = fw.injected(call_index))
        return fw.leave(call_index, *injected_status);
    if (!fw.check_unpoisoned("SetVirtualAddressMap", "MemoryMapSize", memory_map_size) ||
        !fw.check_unpoisoned("SetVirtualAddressMap", "DescriptorSize", descriptor_size) ||
        !fw.check_unpoisoned32("SetVirtualAddressMap", "DescriptorVersion", descriptor_version) ||
        !fw.check_unpoisoned("SetVirtualAddressMap", "VirtualMap", virtual_map))
        FW_RETURN(EFI_INVALID_PARAMETER);
    // Only once, and only after boot services are gone.
    if (!fw.exited_ || fw.vamap_calls_.size() > 1)
        FW_RETURN(EFI_UNSUPPORTED);
    if (descriptor_version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (memory_map_size % descriptor_size || (memory_map_size && !virtual_map))
        FW_RETURN(EFI_INVALID_PARAMETER);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::GetVariable(const CHAR16 *name, const EFI_GUID *vendor_guid,
                                                       UINT32 *attributes, UINTN *data_size, VOID *data)
{
    FW_ENTER_OUT("GetVariable", fw_str16(name), vendor_guid,
                 (out(attributes, true), out(data_size, true), out_bytes(data, data_size ? *data_size : 0)),
                 fw_arg(name), fw_arg(vendor_guid), fw_arg(attributes), fw_arg(data_size), fw_arg(data),
                 data_size ? *data_size : 0);
    if (!name || !vendor_guid || !data_size)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto it = fw.variables_.find({std::u16string(name), guid_key(*vendor_guid)});
    if (it == fw.variables_.end())
        FW_RETURN(EFI_NOT_FOUND);
    const variable &v = it->second;
    // After the exit only runtime variables remain visible.
    if (fw.exited_ && !(v.attributes & EFI_VARIABLE_RUNTIME_ACCESS))
        FW_RETURN(EFI_NOT_FOUND);
    if (*data_size < v.data.size()) {
        *data_size = v.data.size();
        if (attributes)
            *attributes = v.attributes;
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    if (!data && !v.data.empty())
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!v.data.empty())
        std::memcpy(data, v.data.data(), v.data.size());
    *data_size = v.data.size();
    if (attributes)
        *attributes = v.attributes;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor_guid)
{
    FW_ENTER_OUT("GetNextVariableName", fw_str16(name), nullptr,
                 (out(name_size, true), out_bytes(name, name_size ? *name_size : 0), out(vendor_guid)),
                 fw_arg(name_size), fw_arg(name), fw_arg(vendor_guid));
    if (!name_size || !name || !vendor_guid)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto it = fw.variables_.begin();
    if (name[0]) {
        it = fw.variables_.find({std::u16string(name), guid_key(*vendor_guid)});
        if (it == fw.variables_.end())
            FW_RETURN(EFI_INVALID_PARAMETER);
        ++it;
    }
    while (it != fw.variables_.end() && fw.exited_ && !(it->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS))
        ++it;
    if (it == fw.variables_.end())
        FW_RETURN(EFI_NOT_FOUND);
    const UINTN need = (it->first.first.size() + 1) * sizeof(CHAR16);
    if (*name_size < need) {
        *name_size = need;
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(name, it->first.first.c_str(), need);
    std::memcpy(vendor_guid, it->first.second.data(), sizeof(EFI_GUID));
    *name_size = need;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetVariable(const CHAR16 *name, const EFI_GUID *vendor_guid,
                                                       UINT32 attributes, UINTN data_size, const VOID *data)
{
    FW_ENTER_FULL("SetVariable", fw_str16(name), vendor_guid, fw_arg(name), fw_arg(vendor_guid), attributes, data_size,
             fw_arg(data));
    if (!name || !name[0] || !vendor_guid)
        FW_RETURN(EFI_INVALID_PARAMETER);
    // Any bit outside the mask is refused, append write among them, so a write below always
    // replaces the whole value.
    if (attributes & ~known_attributes)
        FW_RETURN(EFI_UNSUPPORTED);
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (data_size && !data)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const auto key = std::make_pair(std::u16string(name), guid_key(*vendor_guid));
    auto it = fw.variables_.find(key);
    if (fw.exited_) {
        // At runtime only runtime, non-volatile variables can be written.
        const bool rt_nv = (attributes & EFI_VARIABLE_RUNTIME_ACCESS) && (attributes & EFI_VARIABLE_NON_VOLATILE);
        // Uses the same condition as the delete branch further down, and the two must stay in
        // step. Deletes are exempt from the attribute rule because they may come with attributes
        // 0.
        const bool deleting =
            data_size == 0 || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
        if (!deleting && !rt_nv)
            FW_RETURN(EFI_INVALID_PARAMETER);
        // Gives the same answer as GetVariable for a hidden variable, and keeps a runtime write
        // from replacing it.
        if (it != fw.variables_.end() && !(it->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS))
            FW_RETURN(EFI_NOT_FOUND);
    }
    // Size 0, or no access attribute, deletes.
    if (data_size == 0 || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
        if (it == fw.variables_.end())
            FW_RETURN(EFI_NOT_FOUND);
        fw.variables_.erase(it);
        FW_RETURN(EFI_SUCCESS);
    }
    // Attributes of an existing variable cannot be changed by writing; it has to be deleted first.
    // Deletes have already returned, so they need not match the stored attributes.
    if (it != fw.variables_.end() && it->second.attributes != attributes)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const auto *bytes = static_cast<const uint8_t *>(data);
    fw.variables_[key] = variable{attributes, std::vector<uint8_t>(bytes, bytes + data_size)};
    FW_RETURN(EFI_SUCCESS);
}

VOID EFIAPI fake_firmware::internal::ResetSystem(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status,
                                                 UINTN data_size, VOID *reset_data)
{
    fake_firmware &fw = fake_firmware::current();
    // The call is logged and completed before the failure is reported. ADD_FAILURE() does not stop
    // the test, so unlike a real reset this returns and the caller keeps running.
    fw.leave(fw.record("ResetSystem", {fw_arg(reset_type), reset_status, data_size, fw_arg(reset_data)}),
             EFI_SUCCESS);
    ADD_FAILURE() << "ResetSystem called";
}
