// Arbitrary memory maps through the placement's two walks.  The snapshot is
// a heap block of exactly its size, so the sanitizer sees any access past
// it; a chosen address must lie inside one usable conventional region of the
// map as it was before the walk, aligned and within [floor, max].
//
// Input: byte 0 picks the descriptor stride, byte 1 the alignment, the
// soft-reserved rule and how max and min are taken; then the random value
// (4 bytes), the image size, max and min (8 bytes each), the claimed map
// size (2 bytes, in bytes past the real map), and the descriptors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "entry/placement.h"
#include "firmware/memmap.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "placement_fuzzer: %s\n", what);
        std::abort();
    }
}

template <class T> T take(const uint8_t *&p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

constexpr size_t head_bytes = 2 + 4 + 8 + 8 + 8 + 2;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    if (size < head_bytes)
        return 0;
    static const UINT64 strides[] = {40, 48, 56, 64, 0, 8, 32, 41};
    static const UINT64 aligns[] = {0x10000, 0x200000, 0x1000, UINT64(1) << 30};
    const UINT64 stride = strides[data[0] % 8];
    const UINT64 align = aligns[data[1] & 3];
    const int avoid_soft_reserved = (data[1] >> 2) & 1;
    const uint8_t *p = data + 2;
    const UINT32 random = take<UINT32>(p);
    UINT64 image = take<UINT64>(p);
    UINT64 max = take<UINT64>(p);
    UINT64 min = take<UINT64>(p);
    const UINT16 overclaim = take<UINT16>(p);
    // Mostly realistic requests, so the walks get to run.
    if (!(data[1] & 0x08))
        image &= 0xFFFFFFF;
    if (!(data[1] & 0x10))
        max = (UINT64(1) << 48) - 1;
    if (!(data[1] & 0x20))
        min = 0;

    placement_grid grid;
    if (efi_make_placement_grid(image, align, min, max, &grid) != EFI_SUCCESS)
        return 0;

    const UINT64 map_bytes = size - head_bytes;
    const UINT64 block_bytes = offsetof(memmap_buffer, MemoryMap) + map_bytes;
    std::unique_ptr<UINT64[]> block(new UINT64[(block_bytes + 7) / 8]);
    std::unique_ptr<UINT8[]> pristine(new UINT8[map_bytes + 1]);
    auto *map = reinterpret_cast<memmap_buffer *>(block.get());
    map->MemoryMapSize = map_bytes + overclaim;
    map->DescriptorSize = stride;
    map->DescriptorVersion = 1;
    map->MapKey = 0;
    map->MapCapacity = map_bytes;
    std::memcpy(map->MemoryMap, p, map_bytes);
    std::memcpy(pristine.get(), p, map_bytes);

    UINT64 address = 0x5a5a;
    const EFI_STATUS status = efi_choose_slot(map, grid, random, avoid_soft_reserved, &address);
    if (status != EFI_SUCCESS) {
        check(status == EFI_OUT_OF_RESOURCES, "unexpected status");
        check(address == 0x5a5a, "address written on failure");
        return 0;
    }

    check(address % grid.align == 0, "unaligned");
    check(address >= grid.floor, "below the floor");
    check(address <= ~grid.size_mask, "image wraps past 2^64");
    check(address + grid.size_mask <= grid.max, "image passes max");

    const UINT64 count = efi_memmap_entry_count(map);
    check(count > 0 && count * stride <= map_bytes, "entries outside the snapshot");
    bool inside = false;
    for (UINT64 i = 0; i < count && !inside; i++) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, pristine.get() + i * stride, sizeof d);
        if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE))
            continue;
        if ((d.Attribute & EFI_MEMORY_SP) && avoid_soft_reserved)
            continue;
        UINT64 last;
        if (!efi_memmap_region_end(&d, &last))
            continue;
        inside = d.PhysicalStart <= address && address + grid.size_mask <= last;
    }
    check(inside, "address outside every usable region");
    return 0;
}
