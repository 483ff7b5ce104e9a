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

// LocateProtocol with the GUID that belongs to the protocol type.  What a
// failed call leaves in its output is undefined, so *out is the interface
// only after success and NULL otherwise.
template <class Protocol> [[nodiscard]] EFI_STATUS efi_locate_protocol(Protocol **out)
{
    VOID *found = nullptr;
    const EFI_STATUS status = efi_boot_services()->LocateProtocol(&efi_protocol_guid<Protocol>::value, nullptr, &found);
    *out = status == EFI_SUCCESS ? static_cast<Protocol *>(found) : nullptr;
    return status;
}

// HandleProtocol with the GUID that belongs to the protocol type; *out as
// for efi_locate_protocol.
template <class Protocol> [[nodiscard]] EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, Protocol **out)
{
    VOID *found = nullptr;
    const EFI_STATUS status = efi_boot_services()->HandleProtocol(handle, &efi_protocol_guid<Protocol>::value, &found);
    *out = status == EFI_SUCCESS ? static_cast<Protocol *>(found) : nullptr;
    return status;
}

// Zeroes a secret so that no copy of it outlives its use; the compiler may
// not drop the stores as dead.  Uses SetMem while boot services may be
// called, a plain loop afterwards.
void efi_wipe_secret(void *p, UINT64 bytes);

// Owns a pool block from the moment the call that produced it succeeded and
// gives it back when the scope ends, on every path out of it.  A failed
// call's outputs are undefined, so the producing call writes into out() and
// take() adopts that pointer only when the call's status is success:
//     status = guard.take(bs->AllocatePool(type, bytes, guard.out()));
// One block per guard.
template <class T = VOID> class efi_pool_guard {
  public:
    efi_pool_guard() = default;
    efi_pool_guard(const efi_pool_guard &) = delete;
    efi_pool_guard &operator=(const efi_pool_guard &) = delete;
    ~efi_pool_guard()
    {
        if (block_)
            (void)efi_boot_services()->FreePool(block_);
    }

    // Where the producing call stores the block's address.
    T **out()
    {
        pending_ = nullptr;
        return &pending_;
    }
    // Adopts what out() received if status is success; returns status.
    EFI_STATUS take(EFI_STATUS status)
    {
        if (status == EFI_SUCCESS)
            block_ = pending_;
        pending_ = nullptr;
        return status;
    }
    // Adopts a block that a call returned as its value, NULL meaning none.
    void take_returned(T *block) { block_ = block; }

    T *get() const { return block_; }

  private:
    T *pending_ = nullptr;
    T *block_ = nullptr;
};
