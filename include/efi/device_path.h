// Device-path nodes read by the image, and the text-to-path conversion.
#pragma once

#include "efi/types.h"

constexpr UINT8 MEDIA_DEVICE_PATH = 4;
constexpr UINT8 MEDIA_VENDOR_DP = 3;
constexpr UINT8 MEDIA_FILEPATH_DP = 4;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

constexpr UINT16 efi_device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node)
{
    return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

// A file-path media node: the header, then a NUL-terminated UTF-16 path
// filling the rest of the node's Length.  The path starts 4 bytes in, so it
// is read unit by unit without assuming alignment.
constexpr UINT32 efi_filepath_node_header_bytes = 4;

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    // Both return a pool block that the caller frees, or NULL.
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *text_device_node);
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *text_device_path);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, 0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35,
                          0xdf, 0x33, 0x43, 0xf5, 0x1e);
