// Simple file system and file protocols: a volume's root directory, the
// files below it, and their information record.
#pragma once

#include "efi/types.h"

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x1;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
                             UINT64 open_mode, UINT64 attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
    EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, VOID *buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const VOID *buffer);
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, UINT64 *position);
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, UINT64 position);
    EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *buffer_size,
                                VOID *buffer);
    EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN buffer_size,
                                const VOID *buffer);
    EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
    // Revision 2 adds the asynchronous forms; never called here.
    VOID *OpenEx;
    VOID *ReadEx;
    VOID *WriteEx;
    VOID *FlushEx;
};

#if defined(__aarch64__) || defined(__x86_64__)
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 0x10);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 0x78);
#endif

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0,
                          0xc9, 0x69, 0x72, 0x3b);

// 09576E92-6D3F-11D2-8E39-00A0C969723B: GetInfo's type for EFI_FILE_INFO.
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Fixed fields; the NUL-terminated FileName follows at offset 80 and Size
// counts it.
struct EFI_FILE_INFO {
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[];
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(sizeof(EFI_FILE_INFO) == 80);
