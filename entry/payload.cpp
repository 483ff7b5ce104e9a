// The compressed kernel: one zstd frame decoded in a single call straight
// into the placed pages, with a static decompression context in a page
// workspace (no heap), then made executable.

#include "entry/payload.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

#include "arch/arch.h"
#include "efi/memory_attribute.h"
#include "firmware/console.h"
#include "firmware/pages.h"
#include "firmware/system.h"
#include "image/payload.h"
#include "lib/string.h"

UINT64 payload_workspace;
UINT64 payload_workspace_size;

namespace {

void release_workspace() { efi_return_pages(payload_workspace_size, payload_workspace); }

constexpr UINT64 ctr_idc = UINT64(1) << 28;

UINT64 bits(UINT64 value, unsigned high, unsigned low) { return (value >> low) & ((UINT64(1) << (high - low + 1)) - 1); }

// Whether data written through the data cache can be fetched as instructions
// without cleaning it to the point of unification first.
bool dcache_clean_needed()
{
    UINT64 ctr = arch_read_ctr_el0();
    if (ctr & ctr_idc)
        return false;
    UINT64 clidr = arch_read_clidr_el1();
    UINT64 loc = bits(clidr, 26, 24), louu = bits(clidr, 29, 27), louis = bits(clidr, 23, 21);
    if (loc == 0 || (louu == 0 && louis == 0))
        return false;
    return true;
}

} // namespace

UINT64 efi_payload_workspace_bytes()
{
    // The context's size depends on how the library was built; ask it rather
    // than trusting a number that a library update would silently outgrow.
    return ZSTD_estimateDCtxSize();
}

EFI_STATUS efi_prepare_payload(UINT64 *image_bytes)
{
    payload_workspace_size = efi_payload_workspace_bytes();
    EFI_STATUS status = efi_alloc_pages_capped(payload_workspace_size, &payload_workspace, ~UINT64(0));
    if (status != EFI_SUCCESS)
        return status;
    *image_bytes = efi_read_le32(efi_locate_payload().payload_trailer);
    return EFI_SUCCESS;
}

EFI_STATUS efi_expand_payload(void *dst, UINT64 dst_bytes)
{
    payload_location payload = efi_locate_payload();
    size_t result;
    ZSTD_DCtx *context =
        ZSTD_initStaticDCtx(reinterpret_cast<void *>(payload_workspace), size_t(payload_workspace_size));
    if (context == nullptr) {
        // A workspace too small for this library is a failed decompression,
        // reported with zstd's own code for it.
        result = size_t(-ZSTD_error_memory_allocation);
    } else {
        result = ZSTD_decompressDCtx(context, dst, size_t(dst_bytes), payload.frame, size_t(payload.payload_bytes));
    }
    release_workspace();

    if (ZSTD_isError(result)) {
        efi_log_message(log_level_error "ERROR: ZSTD-decompression failed with status %d\n",
                        int(ZSTD_getErrorCode(result)));
        return EFI_LOAD_ERROR;
    }
    // The build makes a good frame decode to exactly the image size.  A
    // shorter result (a skippable frame, an empty frame, a frame cut short
    // and padded) would leave the image's tail as the pages held it, and
    // jumping there runs whatever that was: refuse it like a corrupt frame.
    if (UINT64(result) != dst_bytes) {
        efi_log_message(log_level_error "ERROR: Decompressed kernel is truncated: %lu of %lu bytes\n",
                        UINT64(result), dst_bytes);
        return EFI_LOAD_ERROR;
    }
    efi_flush_code_for_exec(reinterpret_cast<UINT64>(dst), dst_bytes);
    return EFI_SUCCESS;
}

void efi_flush_code_for_exec(UINT64 base, UINT64 image_bytes)
{
    UINT32 code_bytes = efi_locate_payload().image_code_bytes;
    if (dcache_clean_needed()) {
        UINT64 line = UINT64(4) << bits(arch_read_ctr_el0(), 19, 16);
        for (UINT64 n = code_bytes / line, address = base; n != 0; n--, address += line)
            arch_clean_invalidate_dcache_line(address);
    }
    // The cleans must be complete before the instruction cache is
    // invalidated, or a fetch could refill a line from stale memory.
    arch_dsb_ish();
    arch_invalidate_icache_all_is();
    arch_dsb_ish();
    arch_isb();
    efi_protect_image_regions(base, UINT32(image_bytes), code_bytes);
}

void efi_protect_image_regions(UINT64 base, UINT32 image_bytes, UINT64 code_bytes)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory;
    if (efi_locate_protocol(&memory) != EFI_SUCCESS || memory == nullptr)
        return;

    UINT64 attributes = 0;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, base, image_bytes, &attributes);
    if (status != EFI_SUCCESS) {
        efi_log_message(log_level_warning "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                        status);
        return;
    }
    if (memory->SetMemoryAttributes(memory, base, code_bytes, EFI_MEMORY_RO) != EFI_SUCCESS) {
        efi_log_message(log_level_warning "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        // The whole image came non-executable: only the code part changes.
        if (memory->ClearMemoryAttributes(memory, base, code_bytes, EFI_MEMORY_XP) != EFI_SUCCESS)
            efi_log_message(log_level_warning "WARNING: Failed to remap code region executable\n");
    } else {
        if (memory->SetMemoryAttributes(memory, base + code_bytes, image_bytes - code_bytes, EFI_MEMORY_XP) !=
            EFI_SUCCESS)
            efi_log_message(log_level_warning "WARNING: Failed to remap data region non-executable\n");
    }
}
