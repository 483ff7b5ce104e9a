// The command line, made from the loaded image's UTF-16 load options.
#pragma once

#include "efi/efi.h"

[[nodiscard]] EFI_STATUS efi_obtain_cmdline(EFI_LOADED_IMAGE_PROTOCOL *loaded, char **cmdline);
char *efi_fetch_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded);
