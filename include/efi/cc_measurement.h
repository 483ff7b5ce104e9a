// Confidential-computing measurement protocol: the TCG2 shape, with
// measurement registers in place of PCRs.
#pragma once

#include "efi/types.h"

typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;
typedef UINT32 EFI_CC_MR_INDEX;

constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_CC_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_CC_TYPE {
    UINT8 Type;
    UINT8 SubType;
};

struct EFI_CC_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_CC_VERSION StructureVersion;
    EFI_CC_VERSION ProtocolVersion;
    EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
    EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
    EFI_CC_TYPE CcType;
};

struct EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    EFI_CC_MR_INDEX MrIndex;
    UINT32 EventType;
} __attribute__((packed));

struct EFI_CC_EVENT {
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
    UINT8 Event[];
} __attribute__((packed));

static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *capability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                    BOOLEAN *truncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS data, UINT64 data_size, EFI_CC_EVENT *event);
    EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr_index,
                                        EFI_CC_MR_INDEX *mr_index);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_CC_MEASUREMENT_PROTOCOL, 0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e,
                          0x67, 0xae, 0x6b);

// DD4A4648-2DE7-4665-964D-21D9EF5FB446: the confidential-computing final-events
// table, laid out as the TCG2 one.
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
