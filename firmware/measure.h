// Measurement of data into PCR 9 as tagged events.
#pragma once

#include "efi/types.h"

constexpr UINT32 measure_event_initrd = 0;
constexpr UINT32 measure_event_load_options = 1;

EFI_STATUS efi_measure_blob(const void *data, UINT64 size, UINT32 event_index);
