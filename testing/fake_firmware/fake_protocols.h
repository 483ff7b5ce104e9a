// Protocol fakes that behave like the fake firmware's own services: every
// member call is recorded in fw.calls() under "<Protocol>.<Member>" (for
// instance "RNG.GetRNG", "File.Read"), can be failed with fw.fail() /
// fw.fail_if() and has its outputs poisoned on an injected failure.  Each
// fake installs itself on a handle of the current fake firmware.
//
// Objects start with their UEFI protocol structure, so the protocol pointer
// the stub is given is the fake itself.  The firmware's own allocations
// (QueryMode's information, converted device paths) come from
// fake_firmware::firmware_pool: not recorded, but the caller's to free.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/device_path.h"
#include "efi/file.h"
#include "efi/graphics_output.h"
#include "efi/load_file2.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/smbios.h"
#include "efi/tcg2.h"
#include "testing/fake_firmware/fake_firmware.h"

namespace fake_protocols {

using bytes = std::vector<uint8_t>;

// ---- device paths --------------------------------------------------------

bytes dp_node(uint8_t type, uint8_t subtype, const bytes &payload);
bytes dp_end();
bytes dp_file(const std::u16string &name);
bytes dp_join(std::initializer_list<bytes> parts);
// A hardware node standing for a disk controller, then a partition node.
bytes dp_partition(uint8_t number);

// ---- RNG -------------------------------------------------------------------

// GetRNG with the default algorithm or EFI_RNG_ALGORITHM_RAW (unless
// raw_supported is false: EFI_UNSUPPORTED); bytes count up from seed.
struct rng {
    EFI_RNG_PROTOCOL protocol{};
    bool raw_supported = true;
    uint8_t next = 0x11;
    EFI_HANDLE handle = nullptr;

    rng();
    EFI_HANDLE install(fake_firmware &fw);
};

// ---- TCG2 with an event log ------------------------------------------------

// The first entry of a crypto-agile log as firmware writes it: a TCG 1.2
// event in PCR 0 of type EV_NO_ACTION with a zero digest, whose data is the
// ID event: the signature, platform class 0, version 2.0 with 8-byte UINTN,
// the algorithm table (ID, digest size) and an empty vendor field.
bytes tcg_id_event_header(const std::vector<std::pair<UINT16, UINT16>> &algorithms);

// A crypto-agile log (the ID event header and two SHA-256 events), a TCG 1.2
// log for the older format, and a final-events table with one event
// (install_final_events).  HashLogExtendEvent records and succeeds.
struct tcg2 {
    EFI_TCG2_PROTOCOL protocol{};
    bytes agile_log;
    size_t agile_last = 0;
    bytes tcg12_log;
    bytes final_events;
    EFI_HANDLE handle = nullptr;

    tcg2();
    EFI_HANDLE install(fake_firmware &fw);
    void install_final_events(fake_firmware &fw);
};

// ---- memory attributes ----------------------------------------------------

// Ranges start with attributes; Set and Clear change them per range asked.
struct memory_attributes {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};
    UINT64 initial = EFI_MEMORY_XP;
    std::map<std::pair<UINT64, UINT64>, UINT64> ranges; // (base, length) -> attributes set
    EFI_HANDLE handle = nullptr;

    memory_attributes();
    EFI_HANDLE install(fake_firmware &fw);
};

// ---- graphics output -------------------------------------------------------

struct gop {
    struct mode {
        UINT32 width, height;
        EFI_GRAPHICS_PIXEL_FORMAT format;
    };
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE current{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    std::vector<mode> modes;
    EFI_HANDLE handle = nullptr;

    explicit gop(std::vector<mode> list, UINT32 start_mode = 0);
    // On a handle of its own; console_out adds the console-out device marker.
    EFI_HANDLE install(fake_firmware &fw, bool console_out);
    void select(UINT32 number);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(UINT32 number) const;
};

// ---- LoadFile2 -----------------------------------------------------------------

// Probe without a buffer (or too small): EFI_BUFFER_TOO_SMALL and the size;
// then the bytes.
struct load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol{};
    bytes data;
    bytes own_path;
    EFI_HANDLE handle = nullptr;

    load_file2();
    // On a handle whose device path is the given one.
    EFI_HANDLE install(fake_firmware &fw, const bytes &path);
};

// ---- volumes and files ----------------------------------------------------------

struct volume;

struct file {
    EFI_FILE_PROTOCOL protocol{}; // first: the protocol pointer is the object
    volume *owner = nullptr;
    bool root = false;
    std::u16string name;
    const bytes *data = nullptr;
    uint64_t position = 0;
    bool open = true;
};

// A simple file system with files by the name Open receives.  Reads hand
// out at most read_chunk bytes each.
struct volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
    std::string label;
    std::map<std::u16string, bytes> files;
    uint64_t read_chunk = UINT64_MAX;
    std::vector<std::unique_ptr<file>> handles;
    bytes own_path;
    EFI_HANDLE handle = nullptr;

    explicit volume(std::string name);
    volume(const volume &) = delete;
    volume &operator=(const volume &) = delete;
    // On a handle of its own, with a device path when one is given.
    EFI_HANDLE install(fake_firmware &fw, const bytes &path = {});
    // Opened (volume roots included) and not closed.
    size_t open_handles() const;
    file *new_handle(bool root, const std::u16string &name, const bytes *data);
};

// ---- text to device path ----------------------------------------------------------

// ConvertTextToDevicePath takes no instance pointer: one converter is
// current at a time.  Texts not in the map give NULL.
struct devpath_from_text {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
    std::map<std::u16string, bytes> paths;
    EFI_HANDLE handle = nullptr;

    devpath_from_text();
    ~devpath_from_text();
    devpath_from_text(const devpath_from_text &) = delete;
    devpath_from_text &operator=(const devpath_from_text &) = delete;
    EFI_HANDLE install(fake_firmware &fw);
};

// ---- PCI I/O -----------------------------------------------------------------------

// One PCI function: its location and 16-bit configuration words.
struct pci_function {
    EFI_PCI_IO_PROTOCOL protocol{};
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    std::map<UINT32, UINT16> config; // offset -> value
    EFI_HANDLE handle = nullptr;

    pci_function(UINTN bus, UINTN device, UINT16 class_word, UINT16 command);
    EFI_HANDLE install(fake_firmware &fw);
    UINT16 command() const { return config.at(PCI_COMMAND_OFFSET); }
};

// ---- SMBIOS ----------------------------------------------------------------------------

// An SMBIOS structure: formatted area of `length` bytes, then the strings.
bytes smbios_structure(UINT8 type, UINT8 length, const std::vector<std::string> &strings);
bytes smbios_processor(UINT32 id, UINT8 version_number, const std::vector<std::string> &strings);

struct smbios {
    EFI_SMBIOS_PROTOCOL protocol{};
    std::vector<bytes> records;
    EFI_HANDLE handle = nullptr;

    smbios();
    EFI_HANDLE install(fake_firmware &fw);
};

} // namespace fake_protocols
