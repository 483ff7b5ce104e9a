// The random seed handed to the kernel as a configuration table.
#pragma once

#include "efi/types.h"

// 1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B
constexpr EFI_GUID SEED_HANDOVER_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// The table as the kernel reads it: a little-endian byte count, then the
// seed.  An earlier loader's table has the same layout, at any alignment.
struct seed_handover {
    UINT32 seed_bytes;
    UINT8 seed_data[];
} __attribute__((packed));
static_assert(offsetof(seed_handover, seed_bytes) == 0);
static_assert(offsetof(seed_handover, seed_data) == 4);

constexpr UINT32 seed_rng_bytes = 32;
// An earlier table with more than this many bytes (or none) is not merged.
constexpr UINT32 seed_earlier_max_bytes = 512;
// A pool request that cannot be met and that no firmware grants.
constexpr UINT64 seed_request_too_large = ~UINT64(0);

// Bytes to ask the pool for: the count and room for every source.  Sizes
// that would take the request to 2^31 or beyond give seed_request_too_large.
UINT64 efi_seed_table_request(UINT64 variable_bytes, UINT32 rng_bytes, UINT32 earlier_bytes);

// 0 when a new seed table was installed; else the status of the step that
// ended the work, with an earlier loader's table left as it was.
[[nodiscard]] EFI_STATUS efi_publish_seed_table();
