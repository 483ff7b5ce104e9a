// Cost of choosing the image's slot as the memory map grows: the time the two
// walks take over a synthetic snapshot of 10 to 100,000 descriptors.  The
// walks are linear, so the instructions per descriptor stay flat (about 50 at
// every size, counted under callgrind).  The time per descriptor does not:
// the map takes 40 bytes a descriptor, 400 KB at 10,000 and 4 MB at 100,000,
// and once it outgrows the caches nearest the core each descriptor costs
// more, about 1.4 to 1.6 times as much at 100,000 as at 10.  So a tenfold
// map takes 10 to 12 times as long, not exactly ten.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "entry/placement.h"
#include "firmware/memmap.h"

namespace {

constexpr UINT64 MiB = 1 << 20;

// A map as firmware on a large machine reports it: runs of free memory
// between firmware allocations, some free runs too small for the image, now
// and then hot-pluggable or soft-reserved memory.
std::unique_ptr<UINT64[]> make_map(UINT64 count)
{
    const UINT64 stride = sizeof(EFI_MEMORY_DESCRIPTOR);
    const UINT64 bytes = offsetof(memmap_buffer, MemoryMap) + count * stride;
    std::unique_ptr<UINT64[]> block(new UINT64[(bytes + 7) / 8]());
    auto *map = reinterpret_cast<memmap_buffer *>(block.get());
    map->MemoryMapSize = count * stride;
    map->MapCapacity = count * stride;
    map->DescriptorSize = stride;
    map->DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;

    UINT64 address = 16 * MiB;
    UINT64 seed = 0x9E3779B97F4A7C15ull;
    for (UINT64 i = 0; i < count; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        EFI_MEMORY_DESCRIPTOR d{};
        d.PhysicalStart = address;
        d.Attribute = EFI_MEMORY_WB;
        switch (i % 4) {
        case 0:
        case 2:
            d.Type = EfiConventionalMemory;
            d.NumberOfPages = 256 + (seed % 8192); // 1 MiB to 33 MiB
            if (seed % 17 == 0)
                d.Attribute |= EFI_MEMORY_HOT_PLUGGABLE;
            if (seed % 23 == 0)
                d.Attribute |= EFI_MEMORY_SP;
            break;
        case 1:
            d.Type = EfiBootServicesData;
            d.NumberOfPages = 1 + seed % 64;
            break;
        default:
            d.Type = EfiRuntimeServicesCode;
            d.NumberOfPages = 16;
            d.Attribute |= EFI_MEMORY_RUNTIME;
            break;
        }
        std::memcpy(map->MemoryMap + i * stride, &d, sizeof(d));
        address += d.NumberOfPages * EFI_PAGE_SIZE;
    }
    return block;
}

volatile UINT64 sink;

// Best of several trials of reps choices, in nanoseconds per choice.
double time_choice(memmap_buffer *map, const placement_grid &grid, UINT64 reps)
{
    double best = 1e300;
    for (int trial = 0; trial < 5; trial++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (UINT64 r = 0; r < reps; r++) {
            UINT64 address = 0;
            const UINT32 random = static_cast<UINT32>(r * 0x9E3779B1u);
            if (efi_choose_slot(map, grid, random, 1, &address) == EFI_SUCCESS)
                sink = sink + address;
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(reps));
    }
    return best;
}

} // namespace

int main()
{
    placement_grid grid;
    if (efi_make_placement_grid(24 * MiB + 12345, 64 * 1024, 0, (UINT64(1) << 48) - 1, &grid) != EFI_SUCCESS) {
        std::fprintf(stderr, "no grid\n");
        return 1;
    }

    const UINT64 sizes[] = {10, 100, 1000, 10000, 100000};
    double per_descriptor[5];
    double per_call[5];
    for (int i = 0; i < 5; i++) {
        auto block = make_map(sizes[i]);
        auto *map = reinterpret_cast<memmap_buffer *>(block.get());
        // About two million descriptors visited per trial at every size.
        const UINT64 reps = std::max<UINT64>(5, 2000000 / sizes[i]);
        per_call[i] = time_choice(map, grid, reps);
        per_descriptor[i] = per_call[i] / double(sizes[i]);
    }

    std::printf("%12s %14s %16s %18s %20s\n", "descriptors", "ns per call", "ns per descriptor",
                "call vs previous", "per-desc vs 10");
    for (int i = 0; i < 5; i++) {
        char growth[32] = "-";
        if (i > 0)
            std::snprintf(growth, sizeof(growth), "%.2fx (size 10x)", per_call[i] / per_call[i - 1]);
        std::printf("%12llu %14.1f %16.3f %18s %19.2fx\n", static_cast<unsigned long long>(sizes[i]), per_call[i],
                    per_descriptor[i], growth, per_descriptor[i] / per_descriptor[0]);
    }
    const double spread = *std::max_element(per_descriptor + 1, per_descriptor + 5) /
                          *std::min_element(per_descriptor + 1, per_descriptor + 5);
    std::printf("per-descriptor cost from 100 to 100,000 descriptors varies by %.2fx (1.00x is exactly linear)\n",
                spread);
    return 0;
}
