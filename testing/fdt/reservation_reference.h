// What the handover's one-pass removal of memory reservations is checked
// against: libfdt deleting them one at a time, from the last to the first,
// and a comparison of the two resulting trees.
#pragma once

#include <cstdint>
#include <cstring>

#include "libfdt.h"

namespace fdt_reference {

inline void drop_reservations_one_by_one(void *tree)
{
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        (void)fdt_del_mem_rsv(tree, i);
}

// The bytes a tree occupies: its header and blocks up to the end of the
// strings, gaps between the blocks included; what lies behind is free space.
inline uint64_t used_bytes(const void *tree)
{
    return uint64_t(fdt_off_dt_strings(tree)) + fdt_size_dt_strings(tree);
}

// The same tree: the same header (totalsize included) and the same used bytes.
inline bool same_tree(const void *a, const void *b)
{
    if (std::memcmp(a, b, sizeof(fdt_header)) != 0)
        return false;
    const uint64_t used = used_bytes(a);
    return used <= fdt_totalsize(a) && std::memcmp(a, b, used) == 0;
}

} // namespace fdt_reference
