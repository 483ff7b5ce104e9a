// The random-seed table for the kernel: fresh bytes from the firmware's RNG,
// the "RandomSeed" variable (deleted as it is read, used only once it is
// gone), and an earlier loader's seed, in one table that takes the earlier
// one's place.  Seed bytes are wiped wherever they are given up.

#include "handover/seed_table.h"

#include "efi/rng.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/system.h"

namespace {

constexpr CHAR16 random_seed_name[] = u"RandomSeed";

constexpr char msg_alloc[] = log_level_warning "WARNING: Failed to allocate memory for RNG seed.\n";
constexpr char msg_obtain[] =
    log_level_warning "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
// Without a line feed: whatever is printed next continues the line.
constexpr char msg_retain[] = log_level_warning "WARNING: Retaining bootloader-supplied seed only";

// The request, count included, stays a positive 32-bit size.
constexpr UINT64 max_request_bytes = 0x7FFFFFFF;

EFI_STATUS fail_allocation(EFI_STATUS status, bool earlier)
{
    efi_log_message(msg_alloc);
    if (earlier)
        efi_log_message(msg_retain);
    return status;
}

} // namespace

UINT64 efi_seed_table_request(UINT64 variable_bytes, UINT32 rng_bytes, UINT32 earlier_bytes)
{
    if (variable_bytes > max_request_bytes)
        return seed_request_too_large;
    const UINT64 request = offsetof(seed_handover, seed_data) + variable_bytes + rng_bytes + earlier_bytes;
    if (request > max_request_bytes)
        return seed_request_too_large;
    return request;
}

EFI_STATUS efi_publish_seed_table()
{
    EFI_BOOT_SERVICES *bs = efi_boot_services();
    EFI_RUNTIME_SERVICES *rt = efi_runtime_services();

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS located = efi_locate_protocol(&rng);
    // Success without an interface is no protocol, and must not read as a
    // table installed.
    if (located == EFI_SUCCESS && rng == nullptr)
        located = EFI_NOT_FOUND;
    const bool have_rng = located == EFI_SUCCESS;

    // Only the size is wanted, and only EFI_BUFFER_TOO_SMALL gives one: what
    // a failed probe left in it is no size (an empty variable is none either).
    UINTN variable_bytes = 0;
    if (rt->GetVariable(random_seed_name, &SEED_HANDOVER_TABLE_GUID, nullptr, &variable_bytes, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        variable_bytes = 0;
    if (!have_rng && variable_bytes == 0)
        return located;

    auto *earlier = static_cast<seed_handover *>(efi_lookup_config_table(SEED_HANDOVER_TABLE_GUID));
    UINT32 earlier_bytes = 0;
    if (earlier != nullptr && earlier->seed_bytes <= seed_earlier_max_bytes)
        earlier_bytes = earlier->seed_bytes;

    const UINT64 request = efi_seed_table_request(variable_bytes, have_rng ? seed_rng_bytes : 0, earlier_bytes);
    void *block = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, request, &block);
    if (status != EFI_SUCCESS)
        return fail_allocation(status, earlier != nullptr);
    if (request == seed_request_too_large || block == nullptr) {
        // Granted what cannot exist: nothing of it is used.
        if (block != nullptr)
            (void)bs->FreePool(block);
        return fail_allocation(EFI_OUT_OF_RESOURCES, earlier != nullptr);
    }

    auto *table = static_cast<seed_handover *>(block);
    UINT8 *seed = table->seed_data;
    UINT64 gathered = 0;
    // What is returned when nothing is gathered: the last source that failed.
    EFI_STATUS failure = located;

    if (have_rng) {
        EFI_STATUS drawn = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, seed_rng_bytes, seed);
        if (drawn == EFI_UNSUPPORTED)
            drawn = rng->GetRNG(rng, nullptr, seed_rng_bytes, seed);
        if (drawn == EFI_SUCCESS) {
            gathered = seed_rng_bytes;
        } else {
            // A failed draw may have left part of its output.
            efi_wipe_secret(seed, seed_rng_bytes);
            failure = drawn;
        }
    }

    if (variable_bytes != 0) {
        UINT8 *room = seed + gathered;
        UINTN read_bytes = variable_bytes;
        EFI_STATUS read = rt->GetVariable(random_seed_name, &SEED_HANDOVER_TABLE_GUID, nullptr, &read_bytes, room);
        // More than the room it was given is no answer to trust.
        if (read == EFI_SUCCESS && read_bytes > variable_bytes)
            read = EFI_LOAD_ERROR;
        if (read != EFI_SUCCESS) {
            efi_wipe_secret(room, variable_bytes);
            failure = read;
        } else {
            // A seed that stays in the variable would be used again next boot.
            const EFI_STATUS deleted = rt->SetVariable(random_seed_name, &SEED_HANDOVER_TABLE_GUID, 0, 0, nullptr);
            if (deleted == EFI_SUCCESS) {
                gathered += read_bytes;
            } else {
                efi_wipe_secret(room, variable_bytes);
                failure = deleted;
            }
        }
    }

    if (gathered != 0) {
        if (earlier_bytes != 0) {
            bs->CopyMem(seed + gathered, earlier->seed_data, earlier_bytes);
            gathered += earlier_bytes;
        }
        table->seed_bytes = UINT32(gathered);

        // The new table replaces the earlier one under the same GUID.
        status = bs->InstallConfigurationTable(&SEED_HANDOVER_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            if (earlier_bytes != 0) {
                efi_wipe_secret(earlier->seed_data, earlier_bytes);
                (void)bs->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
        failure = status;
    }

    efi_wipe_secret(block, request);
    (void)bs->FreePool(block);
    efi_log_message(msg_obtain);
    if (earlier != nullptr)
        efi_log_message(msg_retain);
    return failure;
}
