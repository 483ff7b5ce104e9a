// TPM 2.0 measurement protocol.
#pragma once

#include "efi/types.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// HashLogExtendEvent flags.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
constexpr UINT64 EFI_TCG2_PE_COFF_IMAGE = 0x10;

constexpr UINT32 EV_NO_ACTION = 3;
constexpr UINT32 EV_EVENT_TAG = 6;

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
    EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};

// The event header and record as the firmware reads them: packed, so that
// the event data starts right after the 18 bytes of size and header.
struct EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
} __attribute__((packed));

struct EFI_TCG2_EVENT {
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
} __attribute__((packed));

static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

struct EFI_TCG2_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                    BOOLEAN *truncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                           UINT64 data_size, EFI_TCG2_EVENT *event);
    EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *self, UINT32 input_size, UINT8 *input,
                                      UINT32 output_size, UINT8 *output);
    EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 *active_pcr_banks);
    EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 active_pcr_banks);
    EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 *operation_present,
                                                     UINT32 *response);
};

EFI_DECLARE_PROTOCOL_GUID(EFI_TCG2_PROTOCOL, 0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2,
                          0x72, 0x0f);

// 1E2ED096-30E2-4254-BD89-863BBEF82325: the events logged after the log was
// handed out by GetEventLog.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// Log records as they lie in the firmware's memory: packed, little-endian,
// at no particular alignment.

// An event in the TCG 1.2 (SHA-1 only) form; a crypto-agile log starts with
// one as well, holding the Spec ID event.
struct TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[20];
    UINT32 EventSize;
    UINT8 Event[];
} __attribute__((packed));
static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// Start of a crypto-agile event: its digests (each a UINT16 algorithm ID and
// that algorithm's digest bytes), then a UINT32 EventSize and the event data.
struct TCG_PCR_EVENT2_HEAD {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 DigestCount;
    UINT8 Digests[];
} __attribute__((packed));
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, DigestCount) == 8);
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, Digests) == 12);

struct TCG_EFI_SPEC_ID_EVENT_ALGORITHM_SIZE {
    UINT16 algorithmId;
    UINT16 digestSize;
} __attribute__((packed));
static_assert(sizeof(TCG_EFI_SPEC_ID_EVENT_ALGORITHM_SIZE) == 4);

// The event data of a crypto-agile log's first event.
struct TCG_EFI_SPEC_ID_EVENT {
    UINT8 signature[16];
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    UINT32 numberOfAlgorithms;
    TCG_EFI_SPEC_ID_EVENT_ALGORITHM_SIZE digestSizes[];
} __attribute__((packed));
static_assert(offsetof(TCG_EFI_SPEC_ID_EVENT, platformClass) == 16);
static_assert(offsetof(TCG_EFI_SPEC_ID_EVENT, numberOfAlgorithms) == 24);
static_assert(offsetof(TCG_EFI_SPEC_ID_EVENT, digestSizes) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) + offsetof(TCG_EFI_SPEC_ID_EVENT, numberOfAlgorithms) == 56);
static_assert(offsetof(TCG_PCR_EVENT, Event) + offsetof(TCG_EFI_SPEC_ID_EVENT, digestSizes) == 60);

// "Spec ID Event03" with its NUL.
constexpr UINT8 TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                                          'E', 'v', 'e', 'n', 't', '0', '3', 0};

// The final-events table; crypto-agile events follow the header.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    UINT8 Event[];
} __attribute__((packed));
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);
