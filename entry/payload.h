// The compressed kernel: workspace, one-shot decompression, cache
// maintenance and protection of the result.
#pragma once

#include "efi/types.h"

extern UINT64 payload_workspace;
extern UINT64 payload_workspace_size;

// Bytes of workspace the decompression context needs, as the library says.
UINT64 efi_payload_workspace_bytes();

[[nodiscard]] EFI_STATUS efi_prepare_payload(UINT64 *image_bytes);
[[nodiscard]] EFI_STATUS efi_expand_payload(void *dst, UINT64 dst_bytes);
void efi_flush_code_for_exec(UINT64 base, UINT64 image_bytes);
void efi_protect_image_regions(UINT64 base, UINT32 image_bytes, UINT64 code_bytes);
