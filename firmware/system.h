// The one way to the firmware: the system table saved by the entry point.
#pragma once

#include "efi/efi.h"

extern EFI_SYSTEM_TABLE *fw_system_table;

// Set once ExitBootServices has been called, whatever it answered: from then
// on no boot service but the memory map and the exit itself may be used, so
// copies and fills stay in the image's own loops.
extern UINT8 fw_exit_started;

inline EFI_BOOT_SERVICES *efi_boot_services() { return fw_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *efi_runtime_services() { return fw_system_table->RuntimeServices; }

// LocateProtocol with the GUID that belongs to the protocol type.
template <class Protocol> [[nodiscard]] EFI_STATUS efi_locate_protocol(Protocol **out)
{
    *out = nullptr;
    return efi_boot_services()->LocateProtocol(&efi_protocol_guid<Protocol>::value, nullptr,
                                               reinterpret_cast<VOID **>(out));
}

// HandleProtocol with the GUID that belongs to the protocol type.
template <class Protocol> [[nodiscard]] EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, Protocol **out)
{
    return efi_boot_services()->HandleProtocol(handle, &efi_protocol_guid<Protocol>::value,
                                               reinterpret_cast<VOID **>(out));
}

// Zeroes a secret so that no copy of it outlives its use; the compiler may
// not drop the stores as dead.  Uses SetMem while boot services may be
// called, a plain loop afterwards.
void efi_wipe_secret(void *p, UINT64 bytes);

// Gives a pool block back when the scope ends, on every path out of it.
template <class T = VOID> struct efi_pool_guard {
    T *block = nullptr;
    efi_pool_guard() = default;
    efi_pool_guard(const efi_pool_guard &) = delete;
    efi_pool_guard &operator=(const efi_pool_guard &) = delete;
    ~efi_pool_guard()
    {
        if (block)
            (void)efi_boot_services()->FreePool(block);
    }
};
