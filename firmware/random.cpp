#include "firmware/random.h"

#include "efi/rng.h"
#include "firmware/system.h"

EFI_STATUS efi_get_random_bytes(UINT64 size, UINT8 *buffer)
{
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = efi_locate_protocol(&rng);
    if (EFI_ERROR(status))
        return status;
    // Success without an interface is treated as no protocol at all.
    if (!rng)
        return EFI_NOT_FOUND;
    return rng->GetRNG(rng, nullptr, size, buffer);
}
