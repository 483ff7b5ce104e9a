// SMBIOS protocol: the firmware's SMBIOS records, read in place.
#pragma once

#include "efi/types.h"

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

// Starts a GetNext search at the first record.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;

// Every structure starts with this header; its strings follow the
// formatted area of Length bytes.
struct EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    UINT8 Length;
    EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

// Byte offsets inside a processor-information structure.
constexpr UINT32 smbios_processor_id_offset = 8;
constexpr UINT32 smbios_processor_version_offset = 16;

struct EFI_SMBIOS_PROTOCOL {
    EFI_STATUS(EFIAPI *Add)(EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer_handle, EFI_SMBIOS_HANDLE *smbios_handle,
                            EFI_SMBIOS_TABLE_HEADER *record);
    EFI_STATUS(EFIAPI *UpdateString)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbios_handle,
                                     UINTN *string_number, char *string);
    EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE smbios_handle);
    EFI_STATUS(EFIAPI *GetNext)(EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbios_handle, EFI_SMBIOS_TYPE *type,
                                EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer_handle);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};

EFI_DECLARE_PROTOCOL_GUID(EFI_SMBIOS_PROTOCOL, 0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa,
                          0xf7);
