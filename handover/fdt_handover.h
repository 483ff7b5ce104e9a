// The device tree handed to the kernel, the exit from boot services and the
// jump into the kernel.
#pragma once

#include "efi/efi.h"
#include "firmware/memmap.h"

// Passed through the exit from boot services to efi_fill_fdt_before_exit.
struct exit_handover_context {
    memmap_buffer *memory_map;              // the installed final map, set by the callback
    EFI_MEMORY_DESCRIPTOR *runtime_buffer;  // NULL when the runtime map is skipped
    INT32 runtime_count;                    // descriptors in runtime_buffer
    void *device_tree;                      // the working tree, set just before the exit
    UINT64 runtime_capacity;                // bytes of runtime_buffer
};

constexpr UINT64 fdt_working_tree_bytes = 0x200000;

// B1B621D5-F19C-41A5-830B-D9152C69AAE0
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// Builds the tree, leaves boot services and enters the kernel.  Returns only
// on failure: the runtime buffer's own status, or EFI_LOAD_ERROR.
[[nodiscard]] EFI_STATUS efi_handover_via_fdt(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded,
                                              UINT64 image_base, const char *cmdline);

// Removes every memory reservation of the tree in one pass, leaving exactly
// the tree that deleting them one by one with fdt_del_mem_rsv, from the last
// to the first, leaves behind (the tree's free space aside).
void efi_drop_fdt_reservations(void *tree);

// The firmware's device tree or NULL; *bytes receives its totalsize only
// when a tree with a valid header is returned.
void *efi_find_firmware_fdt(UINT64 *bytes);

// Pre-exit callback: records the map, assigns runtime addresses and fills
// the memory-map properties of /chosen in place.  Allocates and prints nothing.
[[nodiscard]] EFI_STATUS efi_fill_fdt_before_exit(memmap_buffer *map, void *context);

// Enters the kernel at image_base + efi_get_image_start_offset() with the
// tree in x0.
[[noreturn]] void efi_branch_to_image(UINT64 image_base, void *device_tree);

UINT64 efi_get_image_start_offset();
