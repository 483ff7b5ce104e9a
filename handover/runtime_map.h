// Virtual addresses for the firmware's runtime regions, and the
// SetVirtualAddressMap call that moves the runtime services there.
#pragma once

#include "efi/types.h"
#include "firmware/memmap.h"

// First virtual address handed to a runtime region.
constexpr UINT64 runtime_virtual_base = 0x20000000;

// Probes the memory map's size and allocates a buffer of exactly that many
// bytes for the runtime descriptors; *capacity_bytes receives that size.
[[nodiscard]] EFI_STATUS efi_alloc_runtime_buffer(EFI_MEMORY_DESCRIPTOR **buffer, UINT64 *descriptor_size,
                                                  UINT32 *descriptor_version, UINT64 *capacity_bytes);

// Assigns VirtualStart to every runtime descriptor of the map in place and,
// unless opt_no_vamap is set, copies them to out (DescriptorSize apart) and
// counts them.  Runtime descriptors that would not fit into capacity_bytes,
// or regions that would carry the window past 2^64, mean the virtual map is
// given up: every runtime descriptor is mapped 1:1,
// opt_no_vamap is set so that SetVirtualAddressMap is skipped, and false is
// returned.  Returns true when out holds what SetVirtualAddressMap needs
// (or the step is skipped anyway).
bool efi_fill_runtime_buffer(UINT8 *map, UINT64 map_bytes, UINT64 descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                             UINT64 capacity_bytes, INT32 *count);

// After ExitBootServices: hands the runtime descriptors to the firmware.
// When it refuses, every runtime descriptor of the installed map gets the
// all-ones VirtualStart so that the kernel knows there is no mapping.
void efi_set_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *buffer, INT32 count, UINT64 descriptor_size,
                                 UINT32 descriptor_version, memmap_buffer *map);
