// Basic UEFI types, status codes, GUIDs and memory descriptors, written for
// this image from what it needs of the firmware interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

// AArch64 firmware uses the standard calling convention, and so does the
// host build's fake firmware.
#define EFIAPI

// Supplies the fixed-width types, status codes, memory-map constants and small records that the
// other firmware headers build on. Layout is the main concern: the structures are shared with the
// firmware, and assertions pin the sizes of several of them. A status is tested with EFI_ERROR,
// and a protocol's GUID is found from its type through efi_protocol_guid, which
// EFI_DECLARE_PROTOCOL_GUID fills in.
typedef uint8_t BOOLEAN;
typedef int64_t INTN;
// Fixed at 64 bits rather than following the target, which the status codes rely on: their error
// flag is bit 63.
typedef uint64_t UINTN;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int16_t INT16;
typedef int32_t INT32;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed for the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINTN EFI_TPL;

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Byte-wise comparison: GUIDs are compared as their 16 bytes in memory order.
inline bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
    // The size of 16 asserted above leaves no room for padding, so each byte compared belongs to a
    // field.
    const UINT8 *x = reinterpret_cast<const UINT8 *>(&a);
    const UINT8 *y = reinterpret_cast<const UINT8 *>(&b);
    for (int i = 0; i < 16; i++)
        if (x[i] != y[i])
            return false;
    return true;
}

constexpr EFI_STATUS EFI_ERROR_BIT = UINT64_C(1) << 63;
// EFI_NOT_FOUND, for example, becomes 0x800000000000000E.
constexpr EFI_STATUS efi_error_code(UINT64 n) { return EFI_ERROR_BIT | n; }
// Tests the top bit, not for nonzero: warning codes are nonzero with that bit clear and count as
// no error here.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);

// Values follow from position, so EfiConventionalMemory is 7 and EfiMaxMemoryType, 16, is the
// number of types before it.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType,
};

// With AllocateMaxAddress the address passed in is an upper limit; with AllocateAddress it is the
// exact place wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType,
};

constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Marks regions the runtime services still need after ExitBootServices; they must stay mapped and
// untouched.
constexpr UINT64 EFI_MEMORY_RUNTIME = UINT64_C(0x8000000000000000);

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// Equal to 1 << EFI_PAGE_SHIFT; change neither alone. Firmware page counts use this unit whatever
// page size the processor's tables have.
constexpr UINT64 EFI_PAGE_SIZE = 4096;
constexpr UINT64 EFI_PAGE_SHIFT = 12;

struct EFI_MEMORY_DESCRIPTOR {
    // A plain integer instead of EFI_MEMORY_TYPE, since a map can hold values outside the enum's
    // list.
    UINT32 Type;
    UINT32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    // Computed over HeaderSize bytes with this field taken as zero, so altering a table means
    // recomputing it.
    UINT32 CRC32;
    UINT32 Reserved;
};

// Look entries up by VendorGuid; what VendorTable points to depends on that GUID.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_TIME {
    UINT16 Year;
    // Pad1 fills the eighth byte, so that Nanosecond starts at offset 8.
    UINT8 Month, Day, Hour, Minute, Second, Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight, Pad2;
};

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // A little-endian size that includes these four header bytes. Keeping it as bytes lets a node
    // start at an odd address, as nodes are packed end to end.
    UINT8 Length[2];
};

// Pairs a protocol structure with its GUID, so a lookup cannot ask for one
// protocol and receive another: efi_protocol_guid<EFI_RNG_PROTOCOL>::value.
template <class Protocol> struct efi_protocol_guid;

// Specialises a template whose general form is left undefined, so asking for the GUID of an
// undeclared protocol fails to compile. The variable arguments are the eight bytes of Data4, and
// the caller supplies the closing semicolon.
#define EFI_DECLARE_PROTOCOL_GUID(Protocol, d1, d2, d3, ...)                                      \
    template <> struct efi_protocol_guid<Protocol> {                                               \
        static constexpr EFI_GUID value = {d1, d2, d3, {__VA_ARGS__}};                             \
    }
