// Arbitrary firmware device trees through the whole handover on the fake
// firmware.  The firmware's table carries no length of its own, so the copy
// handed over is a whole header at least and as long as the header says
// (capped, with the header made to agree), and no byte past it may be read.
// Whatever the tree, the handover either enters the kernel with a sound tree
// or fails with its final message and gives back everything it took.
// Its reservations removed in one pass, the tree is the one libfdt's
// one-by-one deletion gives.
//
// Input: byte 0 holds the options (bit 0 "nokaslr", bit 1 empty command
// line, bit 2 an RNG), the rest is the tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "libfdt.h"

#include "efi/rng.h"
#include "entry/options.h"
#include "handover/fdt_handover.h"
#include "testing/arch/arch_host.h"
#include "testing/fdt/reservation_reference.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

constexpr size_t max_tree = 4u << 20;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "device_tree_fuzzer: %s\n", what);
        std::abort();
    }
}

EFI_STATUS EFIAPI fixed_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN length, UINT8 *value)
{
    for (UINTN i = 0; i < length; i++)
        value[i] = UINT8(0xA0 + i);
    return EFI_SUCCESS;
}

// The firmware's tree of each input lives in one buffer kept for the whole
// run, so that a large tree costs no fresh pages per input; the bytes past
// this input's tree are poisoned, so a read past it is seen as with a heap
// block of exactly its size.
uint8_t *firmware_tree(size_t length)
{
    static uint8_t *const space = new uint8_t[max_tree];
    ASAN_UNPOISON_MEMORY_REGION(space, max_tree);
    ASAN_POISON_MEMORY_REGION(space + length, max_tree - length);
    return space;
}

// Where the tree is kept as it was handed to the firmware.
uint8_t *firmware_tree_copy()
{
    static uint8_t *const space = new uint8_t[max_tree];
    return space;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool has_prop(const void *tree, int node, const char *name, int len)
{
    int got = -1;
    return fdt_getprop(tree, node, name, &got) != nullptr && got == len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t *tree_in = data + 1;
    size_t tree_bytes = size - 1;

    // libfdt reads the reservation map and the structure block as aligned
    // words, as the format lays them out; misaligned blocks are another
    // library's undefined behaviour, not the handover's.
    if (tree_bytes >= 20 && ((be32(tree_in + 8) & 3) != 0 || (be32(tree_in + 16) & 7) != 0))
        return 0;

    // At least a whole header, and as long as the header claims, within reason.
    size_t length = std::max<size_t>(tree_bytes, 40);
    uint32_t claimed = tree_bytes >= 8 ? be32(tree_in + 4) : 0;
    if (claimed > length)
        length = std::min<size_t>(claimed, max_tree);
    uint8_t *const table = firmware_tree(length);
    std::memcpy(table, tree_in, tree_bytes);
    std::memset(table + tree_bytes, 0, length - tree_bytes);
    if (claimed > length) {
        const uint32_t l = uint32_t(length);
        const uint8_t be[4] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
        std::memcpy(table + 4, be, 4);
    }
    uint8_t *const before = firmware_tree_copy();
    std::memcpy(before, table, length);

    // The handover's one-pass removal of the reservations leaves the tree that
    // libfdt's one-by-one deletion leaves, on the copy that the handover makes.
    if (fdt_check_header(table) == 0 && fdt_num_mem_rsv(table) >= 0) {
        const int bytes = int(std::min<size_t>(fdt_totalsize(table) + 4096, fdt_working_tree_bytes));
        std::vector<uint8_t> one_by_one(bytes, 0xA5), one_pass(bytes, 0xA5);
        if (fdt_open_into(table, one_by_one.data(), bytes) == 0 &&
            fdt_open_into(table, one_pass.data(), bytes) == 0) {
            fdt_reference::drop_reservations_one_by_one(one_by_one.data());
            efi_drop_fdt_reservations(one_pass.data());
            check(fdt_reference::same_tree(one_by_one.data(), one_pass.data()),
                  "the one-pass removal of reservations differs from the one-by-one deletion");
        }
    }

    fake_firmware fw{fake_firmware::options{.arena_bytes = 16ull << 20, .reuse_arena = true}};
    opt_no_vamap = 1;
    opt_no_kaslr = mode & 1;
    EFI_RNG_PROTOCOL rng = {nullptr, fixed_rng};
    if (mode & 4)
        fw.install_protocol(nullptr, &rng);
    fw.install_table(EFI_DTB_TABLE_GUID, table);
    EFI_HANDLE image = fw.add_loaded_image(u"");
    const char *cmdline = (mode & 2) ? "" : "console=ttyAMA0 root=/dev/vda";

    EFI_STATUS status = EFI_SUCCESS;
    arch_host::jump jump = arch_host::run_until_jump(
        [&] { status = efi_handover_via_fdt(image, fw.loaded_image(image), 0x48000000, cmdline); });

    check(std::memcmp(before, table, length) == 0, "the firmware's tree was changed");
    if (!jump.happened) {
        check(status == EFI_LOAD_ERROR, "a failed handover without EFI_LOAD_ERROR");
        const std::string &out = fw.output();
        const std::string final = "ERROR: Failed to update FDT and exit boot services\r\n";
        check(out.size() >= final.size() && out.compare(out.size() - final.size(), final.size(), final) == 0,
              "the final message is not the last");
        check(fw.no_leaks(), "a failed handover left memory behind");
        return 0;
    }

    const void *tree = reinterpret_cast<const void *>(jump.x0);
    check(fdt_check_header(tree) == 0, "the kernel's tree has a bad header");
    check(fdt_totalsize(tree) <= fdt_working_tree_bytes, "the kernel's tree outgrew its pages");
    check(fdt_num_mem_rsv(tree) == 0, "memory reservations reached the kernel");
    int chosen = fdt_path_offset(tree, "/chosen");
    check(chosen >= 0, "no /chosen");
    check(has_prop(tree, chosen, "tavro,uefi-system-table", 8) && has_prop(tree, chosen, "tavro,uefi-mmap-start", 8) &&
              has_prop(tree, chosen, "tavro,uefi-mmap-size", 4) &&
              has_prop(tree, chosen, "tavro,uefi-mmap-desc-size", 4) &&
              has_prop(tree, chosen, "tavro,uefi-mmap-desc-ver", 4),
          "a memory-map property is missing or of the wrong width");
    if ((mode & 2) == 0)
        check(has_prop(tree, chosen, "bootargs", int(std::strlen(cmdline) + 1)), "no bootargs");
    if ((mode & 5) == 4) {
        int len = 0;
        const uint8_t *seed = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "kaslr-seed", &len));
        check(seed != nullptr && len == 8 && seed[0] == 0xA0 && seed[7] == 0xA7, "the drawn seed is not there");
    }
    return 0;
}
