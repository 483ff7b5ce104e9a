// Files named in the load options ("initrd=", "dtb="), read back to back into
// one buffer of pages.
#pragma once

#include "efi/efi.h"
#include "efi/device_path.h"

// The firmware's text-to-path conversion, found once and kept for the run.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *devpath_from_text_cache;

// EFI_SUCCESS: *addr and *bytes describe the pages, which the caller now
// owns.  EFI_NOT_READY: nothing gathered, *addr and *bytes are 0.  Any
// other result leaves both untouched and holds no pages.  The prefix is
// prefix_bytes bytes of UTF-16 without a NUL.
[[nodiscard]] EFI_STATUS efi_gather_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded, const CHAR16 *prefix,
                                                 INT32 prefix_bytes, UINT64 soft_limit, UINT64 hard_limit,
                                                 UINT64 *addr, UINT64 *bytes);

// A hook that may replace the options searched and their byte count before
// the search; here it leaves both as they are.
const CHAR16 **efi_adjust_load_options(const CHAR16 **options, UINT32 *options_bytes);

// The pure parts of the search, on a view of units units.

// Unit offset of the first occurrence of the prefix that has at least one
// unit after it, or -1.
INT32 efi_find_option_prefix(const CHAR16 *view, INT32 units, const CHAR16 *prefix, INT32 prefix_bytes);

constexpr INT32 option_file_name_units = 256; // room for the name, its NUL included

// Copies the name that starts at view[0] into name (NUL-terminated, at most
// option_file_name_units - 1 units): leading '\' and '/' skipped, ended by a
// NUL, a line feed or a blank.  Returns the units consumed, the terminator
// included.
INT32 efi_take_option_file_name(const CHAR16 *view, INT32 units, CHAR16 *name);
