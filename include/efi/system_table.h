// The system table, boot services and runtime services as the firmware lays
// them out.  Every slot is present so that the offsets match; services this
// image never calls are typed loosely.
#pragma once

#include "efi/types.h"

// Declares the tables through which the image reaches the firmware: the system table points to the
// boot services and the runtime services, and each service is a function pointer in a fixed slot.
// Callers follow EFI_SYSTEM_TABLE to one of the two service tables and call through the slot, so a
// member's position, not its name, decides which firmware routine runs. The enums and flag
// constants at the top are argument values for those calls. The offset assertions at the end stop
// the build on 64-bit targets when a slot is added, dropped or resized ahead of a checked member.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// ByProtocol matches on the protocol argument, ByRegisterNotify on the search key from
// RegisterProtocolNotify, and AllHandles on neither. The numbering from 0 is part of the firmware
// interface, so the order must stay.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles,
    ByRegisterNotify,
    ByProtocol,
};

enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel,
    TimerPeriodic,
    TimerRelative,
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// The firmware receives these as the numbers 0 to 3, so a new entry may not go between them.
enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold,
    EfiResetWarm,
    EfiResetShutdown,
    EfiResetPlatformSpecific,
};

// EVT_TIMER may be combined with one of the notify flags; the two notify flags exclude each other.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;

// These are bits to be ORed together: a variable that persists and can be read in both phases has
// 0x1 | 0x2 | 0x4 = 0x7. Runtime access requires boot-service access to be set as well.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Called with the context given to CreateEvent, at the priority given there as notify_tpl.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT event, VOID *context);

// The header takes 24 bytes and each slot 8, so the third slot, AllocatePages, lies at 24 + 2 * 8
// = 0x28. Replacing a slot's type is harmless to the layout as long as it stays one pointer wide.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority
    EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL new_tpl);
    // Takes the value RaiseTPL returned; nested raises must be undone in reverse order.
    VOID(EFIAPI *RestoreTPL)(EFI_TPL old_tpl);

    // Memory
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory);
    // The address and page count have to describe pages obtained from AllocatePages.
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // map_size goes in as the buffer's size and comes back as the size of the map; a short buffer
    // gives EFI_BUFFER_TOO_SMALL. Allocating the buffer can itself add descriptors, so leave room
    // for a few more. Step through the result by the returned descriptor_size, which may exceed
    // sizeof(EFI_MEMORY_DESCRIPTOR).
    EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                     UINTN *descriptor_size, UINT32 *descriptor_version);
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer);
    EFI_STATUS(EFIAPI *FreePool)(VOID *buffer);

    // Events and timers
    EFI_STATUS(EFIAPI *CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                    VOID *notify_context, EFI_EVENT *event);
    // trigger_time counts units of 100 ns, so one second is 10000000.
    EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    // Blocks until one of the events is signalled and stores that event's position in the array
    // through index.
    EFI_STATUS(EFIAPI *WaitForEvent)(UINTN number_of_events, EFI_EVENT *event, UINTN *index);
    EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
    // The non-blocking counterpart of WaitForEvent: an event that is not signalled gives
    // EFI_NOT_READY.
    EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);

    // Protocol handlers
    EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                 EFI_INTERFACE_TYPE interface_type, VOID *interface);
    EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                   VOID *old_interface, VOID *new_interface);
    EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                   VOID *interface);
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
    // Holds a slot open: without it RegisterProtocolNotify and everything after it would move down
    // by 8 bytes.
    VOID *Reserved;
    EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event,
                                               VOID **registration);
    // buffer_size is in bytes, both in and out, whereas LocateHandleBuffer reports a number of
    // handles.
    EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                     VOID *search_key, UINTN *buffer_size, EFI_HANDLE *buffer);
    // On success device_path is moved forward to the part of the path that the found device does
    // not cover, so pass a copy of the pointer if the start is still needed.
    EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                         EFI_HANDLE *device);
    // Adds or replaces the entry for guid; a null table removes it.
    EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, VOID *table);

    // Images
    EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *source_buffer,
                                  UINTN source_size, EFI_HANDLE *image_handle);
    EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
    EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                             CHAR16 *exit_data);
    EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE image_handle);
    // map_key must come from the latest GetMemoryMap. Any change to the map in between makes the
    // key stale and the call fails, after which the map has to be fetched again before another
    // try. The routines in lib/libc.cpp already stop using CopyMem and SetMem at the first
    // attempt.
    EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);

    // Miscellaneous
    EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *count);
    EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
    // The timeout is in seconds, and 0 turns the watchdog off.
    EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                         CHAR16 *watchdog_data);

    // Driver support
    EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE *driver_image_handle,
                                          EFI_DEVICE_PATH_PROTOCOL *remaining_device_path,
                                          BOOLEAN recursive);
    EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                             EFI_HANDLE child_handle);

    // Open and close protocol
    EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                     EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                                     UINT32 attributes);
    EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
                                      EFI_HANDLE controller_handle);
    EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                VOID **entry_buffer, UINTN *entry_count);

    // Library
    EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocol_buffer,
                                           UINTN *protocol_buffer_count);
    // The firmware allocates the handle array; the caller releases it with FreePool.
    EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                           VOID *search_key, UINTN *no_handles, EFI_HANDLE **buffer);
    // Returns the first matching interface, so it suits protocols of which one instance is enough.
    // A null registration searches all handles.
    EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, VOID *registration, VOID **interface);
    VOID *InstallMultipleProtocolInterfaces; // variadic; never called here
    VOID *UninstallMultipleProtocolInterfaces;

    // CRC
    EFI_STATUS(EFIAPI *CalculateCrc32)(VOID *data, UINTN data_size, UINT32 *crc32);

    // Memory utilities
    VOID(EFIAPI *CopyMem)(VOID *destination, const VOID *source, UINTN length);
    // Size comes before value, the reverse of memset, whose implementation in lib/libc.cpp swaps
    // them.
    VOID(EFIAPI *SetMem)(VOID *buffer, UINTN size, UINT8 value);
    EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                      const VOID *notify_context, const EFI_GUID *event_group,
                                      EFI_EVENT *event);
};

// Unlike the boot services, these remain callable after ExitBootServices.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time
    EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, VOID *capabilities);
    EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
    EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
    EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);

    // Virtual memory
    EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                             UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *virtual_map);
    EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debug_disposition, VOID **address);

    // Variables
    EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *name, const EFI_GUID *vendor_guid, UINT32 *attributes,
                                    UINTN *data_size, VOID *data);
    // An iterator: name and vendor_guid carry the previous result in and the next one out,
    // beginning with an empty name. Changing either between calls breaks the walk.
    EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor_guid);
    // A data_size of 0 deletes the variable, unless the attributes ask for an append.
    EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *name, const EFI_GUID *vendor_guid, UINT32 attributes,
                                    UINTN data_size, const VOID *data);

    // Miscellaneous
    EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *high_count);
    VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size,
                              VOID *reset_data);

    // Capsules
    VOID *UpdateCapsule;
    VOID *QueryCapsuleCapabilities;
    EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 attributes, UINT64 *maximum_variable_storage_size,
                                          UINT64 *remaining_variable_storage_size,
                                          UINT64 *maximum_variable_size);
};

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    // Four bytes of padding follow, which puts ConsoleInHandle at 0x28.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // The sole bound on ConfigurationTable, which has no terminating entry.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

#if defined(__aarch64__) || defined(__x86_64__)
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
// The size check covers the slots behind CopyMem: 0x160 plus three pointers is 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xe8);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);
#endif
