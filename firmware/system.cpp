/*
 * Holds the state that shows whether boot services may still be called, and wipes secrets by
 * whichever route that state allows.
 */
#include "firmware/system.h"

EFI_SYSTEM_TABLE *fw_system_table;
UINT8 fw_exit_started;

void efi_wipe_secret(void *p, UINT64 bytes)
{
    if (bytes == 0)
        return;
    EFI_BOOT_SERVICES *bs = fw_system_table != nullptr && !fw_exit_started ? fw_system_table->BootServices : nullptr;
    if (bs != nullptr) {
        bs->SetMem(p, bytes, 0);
    } else {
        volatile UINT8 *b = static_cast<volatile UINT8 *>(p);
        for (UINT64 i = 0; i < bytes; i++)
            b[i] = 0;
    }
    // Makes the zeroes count as read.
    asm volatile("" : : "r"(p) : "memory");
}
