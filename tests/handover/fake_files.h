// Firmware file access for the tests of files named in the load options and
// of the initrd: volumes with files (simple file system and file protocols),
// the text-to-device-path conversion and a LoadFile2 initrd.  Every Open,
// Read and Close lands in one shared event list, so order can be checked.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/device_path.h"
#include "efi/file.h"
#include "efi/load_file2.h"
#include "testing/fake_firmware/fake_firmware.h"

// "open vol a.img", "read a.img 4096", "close a.img", "close vol", ...
inline std::vector<std::string> fake_file_events;
// Off: nothing is recorded (a fuzzer, which checks results, not order, and
// would spend its time building the event strings).
inline bool fake_file_recording = true;

inline std::string narrow(const std::u16string &s) { return to_utf8(s); }

// ---- device paths ----------------------------------------------------------

using path_bytes = std::vector<uint8_t>;

inline path_bytes dp_node(uint8_t type, uint8_t subtype, const path_bytes &payload)
{
    const size_t length = 4 + payload.size();
    path_bytes n = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    n.insert(n.end(), payload.begin(), payload.end());
    return n;
}

inline path_bytes dp_end() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// A file-path node; with_nul = false leaves the terminator out.
inline path_bytes dp_file(const std::u16string &name, bool with_nul = true)
{
    path_bytes payload;
    for (char16_t u : name) {
        payload.push_back(uint8_t(u));
        payload.push_back(uint8_t(u >> 8));
    }
    if (with_nul)
        payload.insert(payload.end(), {0, 0});
    return dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

// A hardware node and a partition node, standing for a disk's partition.
inline path_bytes dp_partition(uint8_t number)
{
    path_bytes p = dp_node(1, 1, {0, 3});
    path_bytes hd(38, 0);
    hd[0] = number;
    const path_bytes part = dp_node(MEDIA_DEVICE_PATH, 1, hd);
    p.insert(p.end(), part.begin(), part.end());
    return p;
}

inline path_bytes dp_join(std::initializer_list<path_bytes> parts)
{
    path_bytes all;
    for (const path_bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- volumes and files --------------------------------------------------------

struct fake_file_spec {
    std::vector<uint8_t> data;
    std::optional<uint64_t> claimed_size; // FileSize that GetInfo reports, when not data's size
    std::u16string info_name;             // name in the information record (default: as opened)
    EFI_STATUS info_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;  // every Read answers this
    uint64_t read_chunk = UINT64_MAX;      // at most this many bytes per Read
    bool stall_reads = false;              // Read succeeds with 0 bytes
    bool over_report = false;              // Read reports one byte more than it was asked for
    std::function<void()> on_read;         // runs at the start of every Read
};

struct fake_volume;

// What a failing Open or OpenVolume leaves in its output: a handle that is
// no file, so that using or closing it shows.
inline EFI_FILE_PROTOCOL *failed_output()
{
    static EFI_FILE_PROTOCOL junk = [] {
        EFI_FILE_PROTOCOL p{};
        p.Close = [](EFI_FILE_PROTOCOL *) -> EFI_STATUS {
            ADD_FAILURE() << "closed the output of a failed Open or OpenVolume";
            return EFI_SUCCESS;
        };
        return p;
    }();
    return &junk;
}

struct fake_file {
    EFI_FILE_PROTOCOL protocol{}; // first, so the protocol pointer is the object
    fake_volume *volume = nullptr;
    bool root = false;
    std::u16string name;
    fake_file_spec *spec = nullptr;
    uint64_t position = 0;
    bool open = true;
};

struct fake_volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
    std::string label;
    std::map<std::u16string, fake_file_spec> files; // by the name Open receives
    EFI_STATUS open_volume_status = EFI_SUCCESS;
    std::vector<std::unique_ptr<fake_file>> handles;
    path_bytes own_path;
    EFI_HANDLE handle = nullptr;

    explicit fake_volume(std::string name) : label(std::move(name))
    {
        protocol.Revision = 0x10000;
        protocol.OpenVolume = open_volume;
    }
    fake_volume(const fake_volume &) = delete;
    fake_volume &operator=(const fake_volume &) = delete;

    fake_file_spec &add(const std::u16string &name, std::vector<uint8_t> data)
    {
        fake_file_spec &s = files[name];
        s.data = std::move(data);
        return s;
    }

    // On a handle of its own, with a device path when one is given (then
    // LocateDevicePath finds it).
    EFI_HANDLE install(fake_firmware &fw, const path_bytes &path = {})
    {
        handle = fw.install_protocol(nullptr, &protocol);
        if (!path.empty()) {
            own_path = path;
            fw.install_protocol(handle, fake_firmware::device_path_guid, own_path.data());
        }
        return handle;
    }

    size_t open_handles() const
    {
        size_t n = 0;
        for (const auto &h : handles)
            n += h->open;
        return n;
    }

    static fake_file *file_of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<fake_file *>(self); }

    fake_file *new_handle(bool root, const std::u16string &name, fake_file_spec *spec)
    {
        auto h = std::make_unique<fake_file>();
        h->volume = this;
        h->root = root;
        h->name = name;
        h->spec = spec;
        h->protocol.Revision = 0x10000;
        h->protocol.Open = open;
        h->protocol.Close = close;
        h->protocol.Read = read;
        h->protocol.GetInfo = get_info;
        handles.push_back(std::move(h));
        return handles.back().get();
    }

    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
    {
        auto *v = reinterpret_cast<fake_volume *>(self);
        if (fake_file_recording)
            fake_file_events.push_back("open volume " + v->label);
        if (v->open_volume_status != EFI_SUCCESS) {
            *root = failed_output();
            return v->open_volume_status;
        }
        *root = &v->new_handle(true, u"", nullptr)->protocol;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                                  UINT64 mode, UINT64 attributes)
    {
        fake_file *dir = file_of(self);
        fake_volume *v = dir->volume;
        const std::u16string wanted(name);
        if (fake_file_recording)
            fake_file_events.push_back("open " + v->label + " " + narrow(wanted));
        EXPECT_TRUE(dir->root && dir->open) << "Open on something other than an open root";
        EXPECT_EQ(mode, EFI_FILE_MODE_READ);
        EXPECT_EQ(attributes, 0u);
        auto it = v->files.find(wanted);
        if (it == v->files.end()) {
            *out = failed_output();
            return EFI_NOT_FOUND;
        }
        *out = &v->new_handle(false, wanted, &it->second)->protocol;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self)
    {
        fake_file *f = file_of(self);
        if (fake_file_recording)
            fake_file_events.push_back("close " + (f->root ? "volume " + f->volume->label : narrow(f->name)));
        EXPECT_TRUE(f->open) << "closed twice: " << narrow(f->name);
        f->open = false;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
    {
        fake_file *f = file_of(self);
        if (fake_file_recording)
            fake_file_events.push_back("read " + narrow(f->name) + " " + std::to_string(*size));
        EXPECT_TRUE(f->open && !f->root);
        const fake_file_spec &s = *f->spec;
        if (s.on_read)
            s.on_read();
        if (s.read_status != EFI_SUCCESS)
            return s.read_status;
        if (s.stall_reads) {
            *size = 0;
            return EFI_SUCCESS;
        }
        uint64_t n = std::min<uint64_t>({*size, s.read_chunk, s.data.size() - std::min<uint64_t>(f->position, s.data.size())});
        if (n)
            std::memcpy(buffer, s.data.data() + f->position, n);
        f->position += n;
        *size = s.over_report ? *size + 1 : n;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer)
    {
        fake_file *f = file_of(self);
        if (fake_file_recording)
            fake_file_events.push_back("info " + narrow(f->name) + " " + std::to_string(*size));
        if (!efi_guid_equal(*type, EFI_FILE_INFO_ID))
            return EFI_UNSUPPORTED;
        const fake_file_spec &s = *f->spec;
        if (s.info_status != EFI_SUCCESS)
            return s.info_status;
        const std::u16string &name = s.info_name.empty() ? f->name : s.info_name;
        const UINTN needed = sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16);
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        auto *info = static_cast<EFI_FILE_INFO *>(buffer);
        std::memset(info, 0x5a, sizeof(EFI_FILE_INFO));
        info->Size = needed;
        info->FileSize = s.claimed_size.value_or(s.data.size());
        info->PhysicalSize = s.data.size();
        info->Attribute = 0;
        std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
        *size = needed;
        return EFI_SUCCESS;
    }
};

// ---- text to device path ---------------------------------------------------------

// ConvertTextToDevicePath takes no instance pointer, so one fake is current.
struct fake_devpath_from_text {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
    std::map<std::u16string, path_bytes> paths; // text -> path (with its end node)
    std::vector<std::u16string> texts;          // every text converted
    inline static fake_devpath_from_text *current = nullptr;

    fake_devpath_from_text()
    {
        protocol.ConvertTextToDeviceNode = convert;
        protocol.ConvertTextToDevicePath = convert;
        current = this;
    }
    ~fake_devpath_from_text() { current = nullptr; }
    fake_devpath_from_text(const fake_devpath_from_text &) = delete;
    fake_devpath_from_text &operator=(const fake_devpath_from_text &) = delete;

    // Pool from the fake firmware, as the real conversion hands out, so a
    // path not freed shows as a leak.
    static EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert(const CHAR16 *text)
    {
        fake_devpath_from_text *self = current;
        self->texts.emplace_back(text);
        auto it = self->paths.find(text);
        if (it == self->paths.end())
            return nullptr;
        VOID *pool = nullptr;
        if (fake_firmware::current().boot_services()->AllocatePool(EfiBootServicesData, it->second.size(), &pool) !=
            EFI_SUCCESS)
            return nullptr;
        std::memcpy(pool, it->second.data(), it->second.size());
        return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool);
    }
};

// ---- LoadFile2 initrd ------------------------------------------------------------

struct fake_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol{};
    std::vector<uint8_t> data;
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL; // answer without a buffer
    EFI_STATUS load_status = EFI_SUCCESS;           // answer with one
    std::optional<UINTN> loaded_size;               // size the load reports, when not data's
    std::optional<UINTN> probed_size;               // size the probe reports, when not data's
    struct call {
        EFI_DEVICE_PATH_PROTOCOL *path;
        BOOLEAN boot_policy;
        UINTN size_in;
        VOID *buffer;
    };
    std::vector<call> calls;
    path_bytes own_path;

    fake_load_file2() { protocol.LoadFile = load_file; }
    fake_load_file2(const fake_load_file2 &) = delete;
    fake_load_file2 &operator=(const fake_load_file2 &) = delete;

    // On a handle whose device path is the given one.
    EFI_HANDLE install(fake_firmware &fw, const path_bytes &path)
    {
        own_path = path;
        EFI_HANDLE h = fw.install_protocol(nullptr, &protocol);
        fw.install_protocol(h, fake_firmware::device_path_guid, own_path.data());
        return h;
    }

    static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                       BOOLEAN boot_policy, UINTN *size, VOID *buffer)
    {
        auto *f = reinterpret_cast<fake_load_file2 *>(self);
        f->calls.push_back({path, boot_policy, *size, buffer});
        if (!buffer || *size < f->data.size()) {
            *size = f->probed_size.value_or(f->data.size());
            return f->probe_status;
        }
        if (f->load_status != EFI_SUCCESS)
            return f->load_status;
        if (!f->data.empty())
            std::memcpy(buffer, f->data.data(), f->data.size());
        *size = f->loaded_size.value_or(f->data.size());
        return EFI_SUCCESS;
    }
};

// Bytes that differ from file to file and position to position.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 31 + seed * 7 + (i >> 8));
    return v;
}
