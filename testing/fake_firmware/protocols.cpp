// Handles, protocol interfaces on them, and the lookups the stub makes.
#include "testing/fake_firmware/internal.h"

#include <algorithm>

namespace {

// Keeps an in-memory table of handles, each with a list of GUID and interface pairs, and answers
// protocol queries from it. Test-side helpers fill the table directly, while the service functions
// reach the same table through fw and check their arguments before they touch it. Searches walk
// handles_ in creation order, so where several handles qualify equally the earliest one is found
// first. Handles must be created and given their protocols before a lookup can find them. The
// device path helpers at the top measure paths so that LocateDevicePath can compare them as plain
// bytes.
constexpr uint8_t end_type = 0x7f;
constexpr uint8_t end_entire_subtype = 0xff;

// Length is two separate bytes, low byte first, so it is assembled by hand. The shift binds
// tighter than the OR: bytes 0x0c, 0x01 give 0x0c | 0x100 = 268.
size_t node_length(const EFI_DEVICE_PATH_PROTOCOL *node)
{
    return size_t(node->Length[0]) | size_t(node->Length[1]) << 8;
}

// Both fields must match. A node of the end type with another subtype, such as the one that
// separates instances of a multi-instance path, does not stop the walk.
bool is_end(const EFI_DEVICE_PATH_PROTOCOL *node)
{
    return node->Type == end_type && node->SubType == end_entire_subtype;
}

// Bytes of a path before its end node; SIZE_MAX when malformed.
size_t path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path)
{
    // Nodes of 12 and 8 bytes followed by the end node give 20. A path that is only an end node
    // gives 0, which is a valid result and differs from SIZE_MAX.
    size_t total = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(path);
    // The node limit stops the walk on data that never reaches an end node.
    for (int nodes = 0; nodes < 4096; nodes++) {
        const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + total);
        if (is_end(node))
            return total;
        const size_t len = node_length(node);
        // A node's header alone takes 4 bytes, so a smaller length is malformed. A length of 0
        // would also keep the walk on the same node.
        if (len < 4)
            return SIZE_MAX;
        total += len;
    }
    return SIZE_MAX;
}

} // namespace

// Compares addresses only and never dereferences the handle passed in, so a stale or made-up value
// just yields nullptr. The service functions rely on this to validate handles from their callers.
fake_firmware::handle_rec *fake_firmware::find_handle(EFI_HANDLE handle) const
{
    for (const auto &h : handles_)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

// The handle is the address of a heap record owned by handles_, so it stays valid when the
// container grows. The new record has no protocols yet, so only an AllHandles search finds it.
EFI_HANDLE fake_firmware::create_handle()
{
    handles_.push_back(std::make_unique<handle_rec>());
    return handles_.back().get();
}

// Test-side install. A null handle creates a new one, and an unknown handle fails the test and
// returns null. Unlike the InstallProtocolInterface service, installing a GUID that is already
// there replaces the interface, which keeps each GUID at most once per handle. The interface
// pointer is stored as given, so whatever it points to must outlive its use here.
EFI_HANDLE fake_firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    handle_rec *h = handle ? find_handle(handle) : nullptr;
    if (handle && !h) {
        ADD_FAILURE() << "install_protocol() on an unknown handle";
        return nullptr;
    }
    // Only a null handle gets here without a record, since an unknown one has already returned.
    if (!h)
        h = static_cast<handle_rec *>(create_handle());
    for (auto &p : h->protocols) {
        if (efi_guid_equal(p.guid, guid)) {
            p.interface = interface;
            return h;
        }
    }
    h->protocols.push_back(protocol_rec{guid, interface});
    return h;
}

// Does nothing for an unknown handle or a GUID that is not installed. The handle record itself
// stays in handles_, even with no protocols left.
void fake_firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid)
{
    if (handle_rec *h = find_handle(handle))
        std::erase_if(h->protocols, [&](const protocol_rec &p) { return efi_guid_equal(p.guid, guid); });
}

// A null result means an unknown handle, a missing GUID or an interface that was installed as
// null; callers cannot tell these apart.
void *fake_firmware::protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const
{
    if (handle_rec *h = find_handle(handle))
        for (const auto &p : h->protocols)
            if (efi_guid_equal(p.guid, guid))
                return p.interface;
    return nullptr;
}

// Builds a loaded image record, installs its protocol on a new handle and returns that handle. The
// protocol struct and the option bytes live in the same heap record, so the pointers handed out
// remain good once images_ owns it.
EFI_HANDLE fake_firmware::add_loaded_image_raw(const std::vector<uint8_t> &load_options, EFI_HANDLE device)
{
    auto rec = std::make_unique<loaded_image_rec>();
    rec->options = load_options;
    EFI_LOADED_IMAGE_PROTOCOL &li = rec->protocol;
    // Clears every field first, so those not set below read as zero or null.
    li = EFI_LOADED_IMAGE_PROTOCOL{};
    li.Revision = 0x1000;
    li.SystemTable = &st_;
    li.DeviceHandle = device;
    li.LoadOptionsSize = static_cast<UINT32>(rec->options.size());
    // LoadOptions points into the record's own copy of the bytes. Resizing rec->options later
    // would leave this pointer and LoadOptionsSize out of step. Empty options are presented as a
    // null pointer with size 0.
    li.LoadOptions = rec->options.empty() ? nullptr : rec->options.data();
    li.ImageCodeType = EfiLoaderCode;
    li.ImageDataType = EfiLoaderData;
    EFI_HANDLE handle = install_protocol(nullptr, &li);
    // Moving the unique_ptr does not move the record, so the address of li installed just above
    // stays correct.
    images_.push_back(std::move(rec));
    return handle;
}

// Stores the options as UTF-16 with the terminator counted in the size: u"ab" becomes (2 + 1) * 2
// = 6 bytes. An empty string therefore still gives 2 bytes and a non-null LoadOptions; use
// add_loaded_image_raw() with an empty vector for none at all.
EFI_HANDLE fake_firmware::add_loaded_image(const std::u16string &load_options, EFI_HANDLE device)
{
    std::vector<uint8_t> bytes((load_options.size() + 1) * sizeof(char16_t));
    std::memcpy(bytes.data(), load_options.c_str(), bytes.size());
    return add_loaded_image_raw(bytes, device);
}

// Returns the live protocol struct, not a copy, so a change made through it is visible to code
// that looks the protocol up later. Null when the handle has no such protocol.
EFI_LOADED_IMAGE_PROTOCOL *fake_firmware::loaded_image(EFI_HANDLE image)
{
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(protocol_on(image, efi_protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>::value));
}

// ---- services -----------------------------------------------------------

EFI_STATUS EFIAPI fake_firmware::internal::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                                    EFI_INTERFACE_TYPE interface_type,
                                                                    VOID *interface)
{
    FW_ENTER_BOOT_OUT("InstallProtocolInterface", {}, protocol, (out(handle)), fw_arg(handle), fw_arg(protocol),
                      fw_arg(interface_type), fw_arg(interface));
    if (!handle || !protocol || interface_type != EFI_NATIVE_INTERFACE)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (*handle) {
        if (!fw.find_handle(*handle))
            FW_RETURN(EFI_INVALID_PARAMETER);
        for (const auto &p : fw.find_handle(*handle)->protocols)
            if (efi_guid_equal(p.guid, *protocol))
                FW_RETURN(EFI_INVALID_PARAMETER);
    }
    *handle = fw.install_protocol(*handle, *protocol, interface);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                                      VOID *interface)
{
    FW_ENTER_BOOT_FULL("UninstallProtocolInterface", {}, protocol, fw_arg(handle), fw_arg(protocol), fw_arg(interface));
    if (!fw.check_unpoisoned("UninstallProtocolInterface", "Handle", handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!protocol || !fw.find_handle(handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    for (const auto &p : fw.find_handle(handle)->protocols) {
        if (efi_guid_equal(p.guid, *protocol)) {
            if (p.interface != interface)
                FW_RETURN(EFI_NOT_FOUND);
            fw.uninstall_protocol(handle, *protocol);
            FW_RETURN(EFI_SUCCESS);
        }
    }
    FW_RETURN(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI fake_firmware::internal::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                          VOID **interface)
{
    FW_ENTER_BOOT_OUT("HandleProtocol", {}, protocol, (out(interface)), fw_arg(handle), fw_arg(protocol),
                      fw_arg(interface));
    if (!fw.check_unpoisoned("HandleProtocol", "Handle", handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!protocol || !interface)
        FW_RETURN(EFI_INVALID_PARAMETER);
    handle_rec *h = fw.find_handle(handle);
    if (!h) {
        *interface = nullptr;
        FW_RETURN(EFI_INVALID_PARAMETER);
    }
    for (const auto &p : h->protocols) {
        if (efi_guid_equal(p.guid, *protocol)) {
            *interface = p.interface;
            FW_RETURN(EFI_SUCCESS);
        }
    }
    *interface = nullptr;
    FW_RETURN(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fake_firmware::internal::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                        VOID **interface, EFI_HANDLE agent_handle,
                                                        EFI_HANDLE controller_handle, UINT32 attributes)
{
    FW_ENTER_BOOT_OUT("OpenProtocol", {}, protocol, (out(interface)), fw_arg(handle), fw_arg(protocol),
                      fw_arg(interface), fw_arg(agent_handle), fw_arg(controller_handle), attributes);
    if (!fw.check_unpoisoned("OpenProtocol", "Handle", handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    constexpr UINT32 test_protocol = 0x04;
    if (!protocol || (!interface && attributes != test_protocol))
        FW_RETURN(EFI_INVALID_PARAMETER);
    handle_rec *h = fw.find_handle(handle);
    if (!h)
        FW_RETURN(EFI_INVALID_PARAMETER);
    for (const auto &p : h->protocols) {
        if (efi_guid_equal(p.guid, *protocol)) {
            if (interface)
                *interface = p.interface;
            FW_RETURN(EFI_SUCCESS);
        }
    }
    if (interface)
        *interface = nullptr;
    FW_RETURN(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fake_firmware::internal::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                         EFI_HANDLE agent_handle, EFI_HANDLE controller_handle)
{
    FW_ENTER_BOOT_FULL("CloseProtocol", {}, protocol, fw_arg(handle), fw_arg(protocol), fw_arg(agent_handle),
                  fw_arg(controller_handle));
    if (!fw.check_unpoisoned("CloseProtocol", "Handle", handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!protocol || !fw.find_handle(handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    FW_RETURN(fw.protocol_on(handle, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI fake_firmware::internal::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocol_buffer,
                                                              UINTN *protocol_buffer_count)
{
    FW_ENTER_BOOT_OUT("ProtocolsPerHandle", {}, nullptr, (out(protocol_buffer), out(protocol_buffer_count)),
                      fw_arg(handle), fw_arg(protocol_buffer), fw_arg(protocol_buffer_count));
    handle_rec *h = fw.find_handle(handle);
    if (!h || !protocol_buffer || !protocol_buffer_count)
        FW_RETURN(EFI_INVALID_PARAMETER);
    VOID *buffer = nullptr;
    const size_t n = h->protocols.size();
    if (fw.pool_alloc(EfiBootServicesData, n * sizeof(EFI_GUID *), &buffer) != EFI_SUCCESS)
        FW_RETURN(EFI_OUT_OF_RESOURCES);
    auto **out = static_cast<EFI_GUID **>(buffer);
    for (size_t i = 0; i < n; i++)
        out[i] = &h->protocols[i].guid;
    *protocol_buffer = out;
    *protocol_buffer_count = n;
    FW_RETURN(EFI_SUCCESS);
}

namespace {

// Keeps the order of the input, so LocateHandle reports handles in creation order.
std::vector<EFI_HANDLE> matching(const std::vector<EFI_HANDLE> &all,
                                 const std::function<bool(EFI_HANDLE)> &has)
{
    std::vector<EFI_HANDLE> out;
    for (EFI_HANDLE h : all)
        if (has(h))
            out.push_back(h);
    return out;
}

} // namespace

EFI_STATUS EFIAPI fake_firmware::internal::LocateHandle(EFI_LOCATE_SEARCH_TYPE search_type,
                                                        const EFI_GUID *protocol, VOID *search_key,
                                                        UINTN *buffer_size, EFI_HANDLE *buffer)
{
    FW_ENTER_BOOT_OUT("LocateHandle", {}, protocol,
                      (out(buffer_size, true), out_bytes(buffer, buffer_size ? *buffer_size : 0)),
                      fw_arg(search_type), fw_arg(protocol), fw_arg(search_key), fw_arg(buffer_size), fw_arg(buffer));
    if (!buffer_size || (search_type == ByProtocol && !protocol) || search_type == ByRegisterNotify ||
        search_type > ByProtocol)
        FW_RETURN(search_type == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER);
    std::vector<EFI_HANDLE> all;
    for (const auto &h : fw.handles_)
        all.push_back(h.get());
    const auto found = matching(all, [&](EFI_HANDLE h) {
        return search_type == AllHandles || fw.protocol_on(h, *protocol) != nullptr;
    });
    if (found.empty())
        FW_RETURN(EFI_NOT_FOUND);
    const UINTN need = found.size() * sizeof(EFI_HANDLE);
    if (*buffer_size < need) {
        *buffer_size = need;
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    if (!buffer)
        FW_RETURN(EFI_INVALID_PARAMETER);
    std::copy(found.begin(), found.end(), buffer);
    *buffer_size = need;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search_type,
                                                              const EFI_GUID *protocol, VOID *search_key,
                                                              UINTN *no_handles, EFI_HANDLE **buffer)
{
    FW_ENTER_BOOT_OUT("LocateHandleBuffer", {}, protocol, (out(no_handles), out(buffer)), fw_arg(search_type),
                      fw_arg(protocol), fw_arg(search_key), fw_arg(no_handles), fw_arg(buffer));
    if (!no_handles || !buffer)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *no_handles = 0;
    *buffer = nullptr;
    if (search_type == ByRegisterNotify)
        FW_RETURN(EFI_UNSUPPORTED);
    if (search_type > ByProtocol || (search_type == ByProtocol && !protocol))
        FW_RETURN(EFI_INVALID_PARAMETER);
    std::vector<EFI_HANDLE> found;
    for (const auto &h : fw.handles_)
        if (search_type == AllHandles || fw.protocol_on(h.get(), *protocol))
            found.push_back(h.get());
    if (found.empty())
        FW_RETURN(EFI_NOT_FOUND);
    // The caller frees the buffer with FreePool: it is ordinary pool.
    VOID *pool = nullptr;
    if (fw.pool_alloc(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool) != EFI_SUCCESS)
        FW_RETURN(EFI_OUT_OF_RESOURCES);
    std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(pool));
    *buffer = static_cast<EFI_HANDLE *>(pool);
    *no_handles = found.size();
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::LocateProtocol(const EFI_GUID *protocol, VOID *registration,
                                                          VOID **interface)
{
    FW_ENTER_BOOT_OUT("LocateProtocol", {}, protocol, (out(interface)), fw_arg(protocol), fw_arg(registration),
                      fw_arg(interface));
    if (!protocol || !interface)
        FW_RETURN(EFI_INVALID_PARAMETER);
    for (const auto &h : fw.handles_) {
        for (const auto &p : h->protocols) {
            if (efi_guid_equal(p.guid, *protocol)) {
                *interface = p.interface;
                FW_RETURN(EFI_SUCCESS);
            }
        }
    }
    *interface = nullptr;
    FW_RETURN(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI fake_firmware::internal::LocateDevicePath(const EFI_GUID *protocol,
                                                            EFI_DEVICE_PATH_PROTOCOL **device_path,
                                                            EFI_HANDLE *device)
{
    // The path pointer is an output too: UEFI leaves it undefined on failure.
    FW_ENTER_BOOT_OUT("LocateDevicePath", {}, protocol, (out(device_path), out(device)), fw_arg(protocol),
                      fw_arg(device_path), fw_arg(device_path ? *device_path : nullptr), fw_arg(device));
    if (device_path && !fw.check_unpoisoned("LocateDevicePath", "*DevicePath", *device_path))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!protocol || !device_path || !*device_path)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const auto *wanted = reinterpret_cast<const uint8_t *>(*device_path);
    const size_t wanted_bytes = path_bytes(*device_path);
    if (wanted_bytes == SIZE_MAX)
        FW_RETURN(EFI_INVALID_PARAMETER);
    // The handle whose own path is the longest whole-node prefix wins.
    EFI_HANDLE best = nullptr;
    size_t best_bytes = 0;
    for (const auto &h : fw.handles_) {
        if (!fw.protocol_on(h.get(), *protocol))
            continue;
        auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(fw.protocol_on(h.get(), device_path_guid));
        if (!own)
            continue;
        const size_t own_bytes = path_bytes(own);
        if (own_bytes == SIZE_MAX || own_bytes > wanted_bytes)
            continue;
        // Node lengths are among the bytes compared, so a match always
        // ends on a node boundary of the wanted path.
        if (std::memcmp(own, wanted, own_bytes) != 0)
            continue;
        if (!best || own_bytes > best_bytes) {
            best = h.get();
            best_bytes = own_bytes;
        }
    }
    if (!best)
        FW_RETURN(EFI_NOT_FOUND);
    if (!device)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *device = best;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted + best_bytes));
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::DisconnectController(EFI_HANDLE controller_handle,
                                                                EFI_HANDLE driver_image_handle,
                                                                EFI_HANDLE child_handle)
{
    FW_ENTER_BOOT("DisconnectController", {}, fw_arg(controller_handle), fw_arg(driver_image_handle),
                  fw_arg(child_handle));
    if (!fw.check_unpoisoned("DisconnectController", "ControllerHandle", controller_handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!fw.find_handle(controller_handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    fw.disconnects_.push_back(disconnect_call{controller_handle, driver_image_handle, child_handle});
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::ConnectController(EFI_HANDLE controller_handle,
                                                             EFI_HANDLE *driver_image_handle,
                                                             EFI_DEVICE_PATH_PROTOCOL *remaining_device_path,
                                                             BOOLEAN recursive)
{
    FW_ENTER_BOOT("ConnectController", {}, fw_arg(controller_handle), fw_arg(driver_image_handle),
                  fw_arg(remaining_device_path), recursive);
    if (!fw.find_handle(controller_handle))
        FW_RETURN(EFI_INVALID_PARAMETER);
    FW_RETURN(EFI_NOT_FOUND); // no drivers in this firmware
}
