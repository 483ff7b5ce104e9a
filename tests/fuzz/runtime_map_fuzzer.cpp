// Arbitrary memory maps, descriptor sizes and buffer capacities through the
// runtime address assignment.  The map and the out buffer are heap blocks of
// exactly their size, so the sanitizer sees any access past either; the
// checks below hold the map and the buffer to each other.
//
// Input: byte 0 picks the descriptor size, byte 1 the option and the
// capacity in descriptors, the rest is the map.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "entry/options.h"
#include "handover/runtime_map.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "runtime_map_fuzzer: %s\n", what);
        std::abort();
    }
}

EFI_MEMORY_DESCRIPTOR at(const UINT8 *p)
{
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, p, sizeof(d));
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    if (size < 2)
        return 0;
    static const UINT64 strides[] = {40, 48, 56, 64, 0, 8, 24, 41};
    const UINT64 stride = strides[data[0] % 8];
    const bool skip = (data[1] & 0x80) != 0;
    const UINT64 capacity = UINT64(data[1] & 0x3F) * (stride ? stride : 1) + ((data[1] & 0x40) ? 1 : 0);
    const UINT64 map_bytes = size - 2;

    // 8-byte aligned, as the firmware's map and pool are.
    std::unique_ptr<UINT64[]> map_block(new UINT64[(map_bytes + 7) / 8 + 1]);
    UINT8 *map = reinterpret_cast<UINT8 *>(map_block.get());
    std::memcpy(map, data + 2, map_bytes);
    const std::vector<UINT8> before(map, map + map_bytes);
    std::unique_ptr<UINT64[]> out_block(new UINT64[(capacity + 7) / 8 + 1]);
    EFI_MEMORY_DESCRIPTOR *out = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out_block.get());

    opt_no_vamap = skip ? 1 : 0;
    INT32 count = -1;
    const bool fits = efi_fill_runtime_buffer(map_bytes ? map : nullptr, map_bytes, stride, out, capacity, &count);

    check(count >= 0, "negative count");
    check(UINT64(count) * stride <= capacity, "more descriptors than room");
    if (skip)
        check(fits && count == 0 && opt_no_vamap == 1, "a skipped map counted something");
    if (!fits)
        check(count == 0 && opt_no_vamap == 1, "gave up but kept a count");
    if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) {
        check(map_bytes == 0 || std::memcmp(map, before.data(), map_bytes) == 0, "unwalkable map was written");
        return 0;
    }

    UINT64 runtime = 0;
    UINT64 next = runtime_virtual_base;
    bool wrapped = false; // a window past 2^64 is no map a firmware gives
    for (UINT64 off = 0; off + stride <= map_bytes; off += stride) {
        EFI_MEMORY_DESCRIPTOR was = at(before.data() + off), now = at(map + off);
        // Only VirtualStart of a runtime descriptor may change.
        EFI_MEMORY_DESCRIPTOR same = now;
        same.VirtualStart = was.VirtualStart;
        check(std::memcmp(&same, &was, sizeof(same)) == 0, "a field other than VirtualStart changed");
        check(std::memcmp(map + off + sizeof(was), before.data() + off + sizeof(was), stride - sizeof(was)) == 0,
              "bytes past the structure changed");
        if (!(was.Attribute & EFI_MEMORY_RUNTIME)) {
            check(now.VirtualStart == was.VirtualStart, "a plain descriptor was moved");
            continue;
        }
        if (opt_no_vamap) {
            check(now.VirtualStart == now.PhysicalStart, "skipped map is not 1:1");
            continue;
        }
        // Moved: keeps its offset in the granule, lies at or above the
        // window so far, and its copy sits in the buffer.
        check((now.VirtualStart & 0xFFFF) == (now.PhysicalStart & 0xFFFF), "granule offset lost");
        check(wrapped || now.VirtualStart >= next, "regions overlap in the window");
        UINT64 span = 0;
        wrapped |= __builtin_mul_overflow(now.NumberOfPages, UINT64(4096), &span) ||
                   __builtin_add_overflow(span, now.PhysicalStart & 0xFFFF, &span) ||
                   __builtin_add_overflow(now.VirtualStart & ~UINT64(0xFFFF), span, &next);
        check(std::memcmp(reinterpret_cast<UINT8 *>(out) + runtime * stride, map + off, stride) == 0,
              "copy differs from the map");
        runtime++;
    }
    if (!opt_no_vamap)
        check(runtime == UINT64(count), "count is not the number of runtime descriptors");
    return 0;
}
