#include "testing/fake_firmware/fake_protocols.h"

#include <algorithm>
#include <cstring>

#include "testing/fake_firmware/internal.h"

namespace fake_protocols {

namespace {

using fw_t = fake_firmware;

void put16(bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void put64(bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A crypto-agile event with one SHA-256 digest.
bytes agile_event(uint32_t pcr, uint32_t type, uint32_t data_bytes, uint8_t fill)
{
    bytes b;
    put32(b, pcr);
    put32(b, type);
    put32(b, 1);
    put16(b, 0x000B);
    b.insert(b.end(), 32, fill);
    put32(b, data_bytes);
    for (uint32_t i = 0; i < data_bytes; i++)
        b.push_back(uint8_t(fill + i));
    return b;
}

template <class T> T *self_of(void *protocol) { return reinterpret_cast<T *>(protocol); }

// ---- RNG ----

EFI_STATUS EFIAPI rng_get(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value)
{
    FW_ENTER_BOOT_OUT("RNG.GetRNG", {}, algorithm, (fw_t::out_bytes(value, length)), fw_arg(self),
                      fw_arg(algorithm), length, fw_arg(value));
    rng *r = self_of<rng>(self);
    if (!value || length == 0)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (algorithm && (!efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) || !r->raw_supported))
        FW_RETURN(EFI_UNSUPPORTED);
    for (UINTN i = 0; i < length; i++)
        value[i] = r->next++;
    FW_RETURN(EFI_SUCCESS);
}

// ---- TCG2 ----

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                     BOOLEAN *truncated)
{
    FW_ENTER_BOOT_OUT("TCG2.GetEventLog", {}, nullptr,
                      (fw_t::out(location), fw_t::out(last_entry), fw_t::out(truncated)), fw_arg(self), format,
                      fw_arg(location), fw_arg(last_entry), fw_arg(truncated));
    tcg2 *t = self_of<tcg2>(self);
    if (!location || !last_entry || !truncated)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        *location = reinterpret_cast<uintptr_t>(t->agile_log.data());
        *last_entry = *location + t->agile_last;
    } else if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
        *location = reinterpret_cast<uintptr_t>(t->tcg12_log.data());
        *last_entry = *location;
    } else {
        FW_RETURN(EFI_INVALID_PARAMETER);
    }
    *truncated = 0;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                       UINT64 data_size, EFI_TCG2_EVENT *event)
{
    FW_ENTER_BOOT_OUT("TCG2.HashLogExtendEvent", {}, nullptr, (), fw_arg(self), flags, data, data_size,
                      fw_arg(event));
    if (!event || (data == 0 && data_size != 0) || !fw.check_unpoisoned("TCG2.HashLogExtendEvent", "Event", event))
        FW_RETURN(EFI_INVALID_PARAMETER);
    FW_RETURN(EFI_SUCCESS);
}

// ---- memory attributes ----

EFI_STATUS EFIAPI attributes_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes)
{
    FW_ENTER_BOOT_OUT("MemoryAttribute.GetMemoryAttributes", {}, nullptr, (fw_t::out(attributes)), fw_arg(self),
                      base, length, fw_arg(attributes));
    if (!fw.check_unpoisoned("MemoryAttribute.GetMemoryAttributes", "This", self) ||
        !fw.check_unpoisoned("MemoryAttribute.GetMemoryAttributes", "BaseAddress", base) ||
        !fw.check_unpoisoned("MemoryAttribute.GetMemoryAttributes", "Length", length))
        FW_RETURN(EFI_INVALID_PARAMETER);
    memory_attributes *m = self_of<memory_attributes>(self);
    if (!attributes || length == 0 || (base | length) & 0xfff)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *attributes = m->initial;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS change_attributes(const char *name, EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                             UINT64 length, UINT64 attributes, bool set)
{
    FW_ENTER_BOOT_OUT(name, {}, nullptr, (), fw_arg(self), base, length, attributes);
    if (!fw.check_unpoisoned(name, "This", self) || !fw.check_unpoisoned(name, "BaseAddress", base) ||
        !fw.check_unpoisoned(name, "Length", length) || !fw.check_unpoisoned(name, "Attributes", attributes))
        FW_RETURN(EFI_INVALID_PARAMETER);
    memory_attributes *m = self_of<memory_attributes>(self);
    if (length == 0 || (base | length) & 0xfff)
        FW_RETURN(EFI_INVALID_PARAMETER);
    UINT64 &a = m->ranges.try_emplace({base, length}, m->initial).first->second;
    a = set ? (a | attributes) : (a & ~attributes);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI attributes_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes)
{
    return change_attributes("MemoryAttribute.SetMemoryAttributes", self, base, length, attributes, true);
}

EFI_STATUS EFIAPI attributes_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes)
{
    return change_attributes("MemoryAttribute.ClearMemoryAttributes", self, base, length, attributes, false);
}

// ---- graphics output ----

EFI_STATUS EFIAPI gop_query(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size_of_info,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    FW_ENTER_BOOT_OUT("GOP.QueryMode", {}, nullptr, (fw_t::out(size_of_info), fw_t::out(info)), fw_arg(self),
                      number, fw_arg(size_of_info), fw_arg(info));
    gop *g = self_of<gop>(self);
    if (!size_of_info || !info || number >= g->modes.size())
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto *block = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
        fw.firmware_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
    if (!block)
        FW_RETURN(EFI_OUT_OF_RESOURCES);
    *block = g->info_of(number);
    *size_of_info = sizeof *block;
    *info = block;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI gop_set(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number)
{
    FW_ENTER_BOOT_OUT("GOP.SetMode", {}, nullptr, (), fw_arg(self), number);
    if (!fw.check_unpoisoned("GOP.SetMode", "This", self) || !fw.check_unpoisoned32("GOP.SetMode", "ModeNumber", number))
        FW_RETURN(EFI_INVALID_PARAMETER);
    gop *g = self_of<gop>(self);
    if (number >= g->modes.size())
        FW_RETURN(EFI_UNSUPPORTED);
    g->select(number);
    FW_RETURN(EFI_SUCCESS);
}

// ---- LoadFile2 ----

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                            UINTN *size, VOID *buffer)
{
    FW_ENTER_BOOT_OUT("LoadFile2.LoadFile", {}, nullptr,
                      (fw_t::out(size, true), fw_t::out_bytes(buffer, size ? *size : 0)), fw_arg(self),
                      fw_arg(path), boot_policy, size ? *size : 0, fw_arg(buffer));
    load_file2 *l = self_of<load_file2>(self);
    if (!size || boot_policy)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!buffer || *size < l->data.size()) {
        *size = l->data.size();
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    if (!l->data.empty())
        std::memcpy(buffer, l->data.data(), l->data.size());
    *size = l->data.size();
    FW_RETURN(EFI_SUCCESS);
}

// ---- volumes and files ----

file *file_of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<file *>(self); }

EFI_STATUS EFIAPI volume_open(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    FW_ENTER_BOOT_OUT("FileSystem.OpenVolume", {}, nullptr, (fw_t::out(root)), fw_arg(self), fw_arg(root));
    volume *v = self_of<volume>(self);
    if (!root)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *root = &v->new_handle(true, u"", nullptr)->protocol;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                            UINT64 attributes)
{
    FW_ENTER_BOOT_OUT("File.Open", fw_str16(name), nullptr, (fw_t::out(out)), fw_arg(self), fw_arg(out),
                      fw_arg(name), mode, attributes);
    if (!fw.check_unpoisoned("File.Open", "This", self))
        FW_RETURN(EFI_INVALID_PARAMETER);
    file *dir = file_of(self);
    if (!out || !name || !dir->open || !dir->root || mode != EFI_FILE_MODE_READ)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto it = dir->owner->files.find(name);
    if (it == dir->owner->files.end())
        FW_RETURN(EFI_NOT_FOUND);
    *out = &dir->owner->new_handle(false, name, &it->second)->protocol;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self)
{
    FW_ENTER_BOOT_OUT("File.Close", {}, nullptr, (), fw_arg(self));
    if (!fw.check_unpoisoned("File.Close", "This", self))
        FW_RETURN(EFI_INVALID_PARAMETER);
    file *f = file_of(self);
    EXPECT_TRUE(f->open) << "closed twice: " << to_utf8(f->name);
    f->open = false;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
{
    FW_ENTER_BOOT_OUT("File.Read", {}, nullptr, (fw_t::out(size, true), fw_t::out_bytes(buffer, size ? *size : 0)),
                      fw_arg(self), fw_arg(size), fw_arg(buffer), size ? *size : 0);
    file *f = file_of(self);
    if (!size || !f->open || f->root)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const bytes &d = *f->data;
    const uint64_t n = std::min<uint64_t>({*size, f->owner->read_chunk, d.size() - std::min<uint64_t>(f->position, d.size())});
    if (n && !buffer)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (n)
        std::memcpy(buffer, d.data() + f->position, n);
    f->position += n;
    *size = n;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer)
{
    FW_ENTER_BOOT_OUT("File.GetInfo", {}, type,
                      (fw_t::out(size, true), fw_t::out_bytes(buffer, size ? *size : 0)), fw_arg(self),
                      fw_arg(type), fw_arg(size), fw_arg(buffer), size ? *size : 0);
    file *f = file_of(self);
    if (!type || !size || !f->open)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!efi_guid_equal(*type, EFI_FILE_INFO_ID))
        FW_RETURN(EFI_UNSUPPORTED);
    const UINTN needed = sizeof(EFI_FILE_INFO) + (f->name.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
        *size = needed;
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    if (!buffer)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    std::memset(info, 0, sizeof(EFI_FILE_INFO));
    info->Size = needed;
    info->FileSize = f->data ? f->data->size() : 0;
    info->PhysicalSize = info->FileSize;
    info->Attribute = f->root ? EFI_FILE_DIRECTORY : 0;
    std::memcpy(info->FileName, f->name.c_str(), (f->name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    FW_RETURN(EFI_SUCCESS);
}

// ---- text to device path ----

devpath_from_text *current_converter = nullptr;

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_text(const CHAR16 *text)
{
    fake_firmware &fw = fake_firmware::current();
    const size_t index = fw.record("DevicePathFromText.ConvertTextToDevicePath", {fw_arg(text)}, fw_str16(text));
    // It answers with a pointer only: a failure is NULL.
    if (auto status = fw.injected(index)) {
        fw.leave(index, *status);
        return nullptr;
    }
    if (!fw.check_boot_services("DevicePathFromText.ConvertTextToDevicePath") || !text || !current_converter) {
        fw.leave(index, EFI_INVALID_PARAMETER);
        return nullptr;
    }
    auto it = current_converter->paths.find(text);
    if (it == current_converter->paths.end()) {
        fw.leave(index, EFI_NOT_FOUND);
        return nullptr;
    }
    void *block = fw.firmware_pool(EfiBootServicesData, it->second.size());
    if (!block) {
        fw.leave(index, EFI_OUT_OF_RESOURCES);
        return nullptr;
    }
    std::memcpy(block, it->second.data(), it->second.size());
    fw.leave(index, EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
}

// ---- PCI ----

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                   UINTN *function)
{
    FW_ENTER_BOOT_OUT("PciIo.GetLocation", {}, nullptr,
                      (fw_t::out(segment), fw_t::out(bus), fw_t::out(device), fw_t::out(function)), fw_arg(self),
                      fw_arg(segment), fw_arg(bus), fw_arg(device), fw_arg(function));
    pci_function *p = self_of<pci_function>(self);
    if (!segment || !bus || !device || !function)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *segment = p->segment;
    *bus = p->bus;
    *device = p->device;
    *function = p->function;
    FW_RETURN(EFI_SUCCESS);
}

size_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) { return size_t(1) << (UINT32(width) & 3); }

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                           VOID *buffer)
{
    FW_ENTER_BOOT_OUT("PciIo.Pci.Read", {}, nullptr, (fw_t::out_bytes(buffer, count * width_bytes(width))),
                      fw_arg(self), fw_arg(width), offset, count, fw_arg(buffer));
    pci_function *p = self_of<pci_function>(self);
    if (!buffer || width != EfiPciIoWidthUint16 || count != 1 || (offset & 1))
        FW_RETURN(EFI_UNSUPPORTED);
    auto it = p->config.find(offset);
    const UINT16 value = it == p->config.end() ? 0xFFFF : it->second;
    std::memcpy(buffer, &value, sizeof value);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                            VOID *buffer)
{
    UINT16 value = 0;
    if (buffer && width == EfiPciIoWidthUint16)
        std::memcpy(&value, buffer, sizeof value);
    FW_ENTER_BOOT_OUT("PciIo.Pci.Write", {}, nullptr, (), fw_arg(self), fw_arg(width), offset, count,
                      fw_arg(buffer), value);
    pci_function *p = self_of<pci_function>(self);
    if (!buffer || width != EfiPciIoWidthUint16 || count != 1 || (offset & 1))
        FW_RETURN(EFI_UNSUPPORTED);
    p->config[offset] = value;
    FW_RETURN(EFI_SUCCESS);
}

// ---- SMBIOS ----

EFI_STATUS EFIAPI smbios_get_next(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                  EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer)
{
    FW_ENTER_BOOT_OUT("SMBIOS.GetNext", {}, nullptr, (fw_t::out(handle), fw_t::out(record), fw_t::out(producer)),
                      fw_arg(self), handle ? uint64_t(*handle) : 0, fw_arg(type), fw_arg(record), fw_arg(producer));
    smbios *s = self_of<smbios>(self);
    if (!handle || !record)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle) + 1;
    for (size_t i = start; i < s->records.size(); i++) {
        if (type != nullptr && s->records[i][0] != *type)
            continue;
        *handle = EFI_SMBIOS_HANDLE(i);
        *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(s->records[i].data());
        if (producer)
            *producer = s->handle;
        FW_RETURN(EFI_SUCCESS);
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    FW_RETURN(EFI_NOT_FOUND);
}

} // namespace

// ---- device paths ----

bytes dp_node(uint8_t type, uint8_t subtype, const bytes &payload)
{
    const size_t length = 4 + payload.size();
    bytes n = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    n.insert(n.end(), payload.begin(), payload.end());
    return n;
}

bytes dp_end() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

bytes dp_file(const std::u16string &name)
{
    bytes payload;
    for (char16_t u : name)
        put16(payload, u);
    put16(payload, 0);
    return dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

bytes dp_join(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes dp_partition(uint8_t number)
{
    bytes p = dp_node(1, 1, {0, 3});
    bytes hd(38, 0);
    hd[0] = number;
    const bytes part = dp_node(MEDIA_DEVICE_PATH, 1, hd);
    p.insert(p.end(), part.begin(), part.end());
    return p;
}

// ---- RNG ----

rng::rng() { protocol.GetRNG = rng_get; }

EFI_HANDLE rng::install(fake_firmware &fw) { return handle = fw.install_protocol(nullptr, &protocol); }

// ---- TCG2 ----

bytes tcg_id_event_header(const std::vector<std::pair<UINT16, UINT16>> &algorithms)
{
    bytes b;
    put32(b, 0);
    put32(b, EV_NO_ACTION);
    b.insert(b.end(), 20, 0);
    put32(b, uint32_t(28 + 4 * algorithms.size() + 1));
    b.insert(b.end(), TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03, TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03 + 16);
    put32(b, 0);                    // platform class
    b.insert(b.end(), {0, 2, 0, 2}); // version 2.0, errata 0, UINTN of 8 bytes
    put32(b, uint32_t(algorithms.size()));
    for (auto [id, size] : algorithms) {
        put16(b, id);
        put16(b, size);
    }
    b.push_back(0); // vendor info size
    return b;
}

tcg2::tcg2()
{
    protocol.GetEventLog = tcg2_get_event_log;
    protocol.HashLogExtendEvent = tcg2_hash_log_extend;

    agile_log = tcg_id_event_header({{0x000B, 32}}); // SHA-256 only
    const bytes first = agile_event(0, 8, 12, 0x40);
    agile_log.insert(agile_log.end(), first.begin(), first.end());
    agile_last = agile_log.size();
    const bytes second = agile_event(7, 0x80000001, 20, 0x70);
    agile_log.insert(agile_log.end(), second.begin(), second.end());

    put32(tcg12_log, 0);
    put32(tcg12_log, 8);
    tcg12_log.insert(tcg12_log.end(), 20, 0x5A);
    put32(tcg12_log, 4);
    put32(tcg12_log, 0x01020304);

    put64(final_events, 1);
    put64(final_events, 1);
    const bytes late = agile_event(9, 6, 16, 0x20);
    final_events.insert(final_events.end(), late.begin(), late.end());
}

EFI_HANDLE tcg2::install(fake_firmware &fw) { return handle = fw.install_protocol(nullptr, &protocol); }

void tcg2::install_final_events(fake_firmware &fw)
{
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());
}

// ---- memory attributes ----

memory_attributes::memory_attributes()
{
    protocol.GetMemoryAttributes = attributes_get;
    protocol.SetMemoryAttributes = attributes_set;
    protocol.ClearMemoryAttributes = attributes_clear;
}

EFI_HANDLE memory_attributes::install(fake_firmware &fw)
{
    return handle = fw.install_protocol(nullptr, &protocol);
}

// ---- graphics output ----

gop::gop(std::vector<mode> list, UINT32 start_mode) : modes(std::move(list))
{
    protocol.QueryMode = gop_query;
    protocol.SetMode = gop_set;
    protocol.Mode = &current;
    current.MaxMode = UINT32(modes.size());
    current.Info = &info;
    current.SizeOfInfo = sizeof info;
    current.FrameBufferBase = 0x80000000;
    select(start_mode);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop::info_of(UINT32 number) const
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
    const mode &m = modes.at(number);
    i.HorizontalResolution = m.width;
    i.VerticalResolution = m.height;
    i.PixelFormat = m.format;
    if (m.format == PixelBitMask)
        i.PixelInformation = {0xff0000, 0xff00, 0xff, 0};
    i.PixelsPerScanLine = m.width;
    return i;
}

void gop::select(UINT32 number)
{
    current.Mode = number;
    info = info_of(number);
    current.FrameBufferSize = UINTN(info.PixelsPerScanLine) * info.VerticalResolution * 4;
}

EFI_HANDLE gop::install(fake_firmware &fw, bool console_out)
{
    handle = fw.install_protocol(nullptr, &protocol);
    if (console_out)
        fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &current);
    return handle;
}

// ---- LoadFile2 ----

load_file2::load_file2() { protocol.LoadFile = load_file; }

EFI_HANDLE load_file2::install(fake_firmware &fw, const bytes &path)
{
    own_path = path;
    handle = fw.install_protocol(nullptr, &protocol);
    fw.install_protocol(handle, fake_firmware::device_path_guid, own_path.data());
    return handle;
}

// ---- volumes and files ----

volume::volume(std::string name) : label(std::move(name))
{
    protocol.Revision = 0x10000;
    protocol.OpenVolume = volume_open;
}

EFI_HANDLE volume::install(fake_firmware &fw, const bytes &path)
{
    handle = fw.install_protocol(nullptr, &protocol);
    if (!path.empty()) {
        own_path = path;
        fw.install_protocol(handle, fake_firmware::device_path_guid, own_path.data());
    }
    return handle;
}

size_t volume::open_handles() const
{
    return std::count_if(handles.begin(), handles.end(), [](const auto &h) { return h->open; });
}

file *volume::new_handle(bool root, const std::u16string &name, const bytes *data)
{
    auto h = std::make_unique<file>();
    h->owner = this;
    h->root = root;
    h->name = name;
    h->data = data;
    h->protocol.Revision = 0x10000;
    h->protocol.Open = file_open;
    h->protocol.Close = file_close;
    h->protocol.Read = file_read;
    h->protocol.GetInfo = file_get_info;
    handles.push_back(std::move(h));
    return handles.back().get();
}

// ---- text to device path ----

devpath_from_text::devpath_from_text()
{
    protocol.ConvertTextToDeviceNode = convert_text;
    protocol.ConvertTextToDevicePath = convert_text;
    current_converter = this;
}

devpath_from_text::~devpath_from_text()
{
    if (current_converter == this)
        current_converter = nullptr;
}

EFI_HANDLE devpath_from_text::install(fake_firmware &fw) { return handle = fw.install_protocol(nullptr, &protocol); }

// ---- PCI ----

pci_function::pci_function(UINTN bus_number, UINTN device_number, UINT16 class_word, UINT16 command_word)
    : bus(bus_number), device(device_number)
{
    protocol.GetLocation = pci_get_location;
    protocol.Pci.Read = pci_read;
    protocol.Pci.Write = pci_write;
    config[PCI_CLASS_WORD_OFFSET] = class_word;
    config[PCI_COMMAND_OFFSET] = command_word;
}

EFI_HANDLE pci_function::install(fake_firmware &fw) { return handle = fw.install_protocol(nullptr, &protocol); }

// ---- SMBIOS ----

bytes smbios_structure(UINT8 type, UINT8 length, const std::vector<std::string> &strings)
{
    bytes s(length, 0);
    s[0] = type;
    s[1] = length;
    for (const std::string &text : strings) {
        s.insert(s.end(), text.begin(), text.end());
        s.push_back(0);
    }
    if (strings.empty())
        s.push_back(0);
    s.push_back(0);
    return s;
}

bytes smbios_processor(UINT32 id, UINT8 version_number, const std::vector<std::string> &strings)
{
    bytes s = smbios_structure(SMBIOS_TYPE_PROCESSOR_INFORMATION, 0x30, strings);
    for (int i = 0; i < 4; i++)
        s[smbios_processor_id_offset + i] = UINT8(id >> (8 * i));
    s[smbios_processor_version_offset] = version_number;
    return s;
}

smbios::smbios()
{
    protocol.GetNext = smbios_get_next;
    protocol.MajorVersion = 3;
    protocol.MinorVersion = 4;
}

EFI_HANDLE smbios::install(fake_firmware &fw) { return handle = fw.install_protocol(nullptr, &protocol); }

} // namespace fake_protocols
