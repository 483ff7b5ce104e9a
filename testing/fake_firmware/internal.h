// Shared by the fake firmware's own files: the service entry points and the
// helpers that turn arguments into call records.
#pragma once

#include <cstring>
#include <type_traits>

#include "testing/fake_firmware/fake_firmware.h"

// Turns one service argument into the uint64_t form kept in call::args, so pointers, enums and
// integers fit in one vector. The FW_ENTER macros put their arguments into a braced list of
// uint64_t, where a raw pointer would not compile.
template <class T> uint64_t fw_arg(T v)
{
    // The branch is chosen at compile time because the casts differ by type: static_cast cannot
    // turn a pointer into an integer, so a plain if would not compile for pointers. A negative
    // signed value wraps modulo 2^64, so -1 is recorded as UINT64_MAX.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else if constexpr (std::is_enum_v<T>)
        return static_cast<uint64_t>(v);
    else
        return static_cast<uint64_t>(v);
}

inline std::u16string fw_str16(const CHAR16 *s)
{
    return s ? std::u16string(s) : std::u16string();
}

// Records the call, runs hooks, applies injected failures: the service body
// follows only when no failure was injected.
#define FW_ENTER_FULL(name, text, guid, ...)                                                      \
    fake_firmware &fw = fake_firmware::current();                                                 \
    const size_t call_index = fw.record(name, {__VA_ARGS__}, text, guid);                         \
    if (auto injected_status = fw.injected(call_index))                                           \
        return fw.leave(call_index, *injected_status);

#define FW_ENTER(name, text, ...) FW_ENTER_FULL(name, text, nullptr, __VA_ARGS__)

// As FW_ENTER_FULL for a service with outputs: outputs is a parenthesised
// list of fake_firmware::out(...) / out_bytes(...), poisoned on an injected
// failure.
#define FW_OUTPUT_LIST(...) {__VA_ARGS__}
#define FW_ENTER_OUT(name, text, guid, outputs, ...)                                              \
    fake_firmware &fw = fake_firmware::current();                                                 \
    const size_t call_index = fw.record(name, {__VA_ARGS__}, text, guid);                         \
    if (auto injected_status = fw.injected(call_index, FW_OUTPUT_LIST outputs))                   \
        return fw.leave(call_index, *injected_status);

#define FW_ENTER_BOOT_OUT(name, text, guid, outputs, ...)                                         \
    FW_ENTER_OUT(name, text, guid, outputs, __VA_ARGS__)                                          \
    if (!fw.check_boot_services(name))                                                            \
        return fw.leave(call_index, EFI_UNSUPPORTED);

#define FW_ENTER_BOOT_FULL(name, text, guid, ...)                                                 \
    FW_ENTER_FULL(name, text, guid, __VA_ARGS__)                                                  \
    if (!fw.check_boot_services(name))                                                            \
        return fw.leave(call_index, EFI_UNSUPPORTED);

#define FW_ENTER_BOOT(name, text, ...) FW_ENTER_BOOT_FULL(name, text, nullptr, __VA_ARGS__)

#define FW_RETURN(status) return fw.leave(call_index, (status))

// The entry points are static because the UEFI tables hold plain function pointers with no object
// attached; a body reaches the active instance through fake_firmware::current(). As a nested
// friend it may use private state such as spans_ and pool_. EFIAPI must match the table's pointer
// types, or caller and callee could disagree on the calling convention.
struct fake_firmware::internal {
    // memory.cpp
    static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS *memory);
    static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    static EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                          UINTN *descriptor_size, UINT32 *descriptor_version);
    static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer);
    static EFI_STATUS EFIAPI FreePool(VOID *buffer);
    // CopyMem and SetMem return nothing, so they cannot use the entry macros, whose early returns
    // carry a status. They record themselves by hand and do not consult injected failures.
    static VOID EFIAPI CopyMem(VOID *destination, const VOID *source, UINTN length);
    static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value);

    // protocols.cpp
    static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                      EFI_INTERFACE_TYPE interface_type, VOID *interface);
    static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                        VOID *interface);
    static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
    static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                          VOID *search_key, UINTN *buffer_size, EFI_HANDLE *buffer);
    static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                              EFI_HANDLE *device);
    static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table);
    static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                                  EFI_HANDLE child_handle);
    static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller_handle, EFI_HANDLE *driver_image_handle,
                                               EFI_DEVICE_PATH_PROTOCOL *remaining_device_path,
                                               BOOLEAN recursive);
    static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                          EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                                          UINT32 attributes);
    static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
                                           EFI_HANDLE controller_handle);
    static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocol_buffer,
                                                UINTN *protocol_buffer_count);
    static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                                VOID *search_key, UINTN *no_handles, EFI_HANDLE **buffer);
    static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);

    // events.cpp
    static EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl);
    static VOID EFIAPI RestoreTPL(EFI_TPL old_tpl);
    static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                         VOID *notify_context, EFI_EVENT *event);
    static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    static EFI_STATUS EFIAPI WaitForEvent(UINTN number_of_events, EFI_EVENT *event, UINTN *index);
    static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
    static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);
    static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event);
    static EFI_STATUS EFIAPI Stall(UINTN microseconds);
    static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count);
    static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                              CHAR16 *watchdog_data);
    static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image_handle, UINTN map_key);
    static EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN data_size, UINT32 *crc32);

    // console.cpp
    static EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended_verification);
    static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
    static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
    static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number, UINTN *columns,
                                       UINTN *rows);
    static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number);
    static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
    static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
    static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
    static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
    static EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended_verification);
    static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);

    // runtime.cpp
    static EFI_STATUS EFIAPI GetTime(EFI_TIME *time, VOID *capabilities);
    static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN memory_map_size, UINTN descriptor_size,
                                                  UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *virtual_map);
    static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *vendor_guid, UINT32 *attributes,
                                         UINTN *data_size, VOID *data);
    static EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor_guid);
    static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *vendor_guid, UINT32 attributes,
                                         UINTN data_size, const VOID *data);
    static VOID EFIAPI ResetSystem(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size,
                                   VOID *reset_data);

    static void install_boot_services(fake_firmware &fw);
    static void install_runtime_services(fake_firmware &fw);
    static void install_console(fake_firmware &fw);
    static void trap_boot_services(fake_firmware &fw);
    static uint32_t crc32(const void *data, size_t size);
    // Base and size must describe the whole mapping, arena_ and arena_map_bytes_. The usable range
    // at arena_base_ may start inside that mapping and be shorter, so unmapping it instead would
    // leave pieces behind.
    static void release_arena(void *base, uint64_t bytes);
    // Gives a GUID a form that std::map can order, since std::string has a less-than operator; it
    // fits the string half of the key in variables_. The result is raw bytes, not readable text;
    // to_string serves for messages.
    static std::string guid_key(const EFI_GUID &guid)
    {
        // The length is passed explicitly because a GUID may contain zero bytes, at which a
        // NUL-terminated copy would stop, making different GUIDs compare equal.
        return std::string(reinterpret_cast<const char *>(&guid), sizeof guid);
    }
};
