// Measurement of data into PCR 9 as tagged events.
#pragma once

#include "efi/types.h"

constexpr UINT32 measure_event_initrd = 0;
constexpr UINT32 measure_event_load_options = 1;

// One event that can be measured: the tagged event's ID and its data, kept
// inline so that the table holds no address.
struct measure_event_desc {
    UINT32 pcr_number;
    UINT32 tag_id;
    UINT32 tag_data_size; // bytes of tag_data measured, the NUL included
    char tag_data[52];
};
static_assert(sizeof(measure_event_desc) == 64);

// Indexed by measure_event_initrd and measure_event_load_options.
extern const measure_event_desc measure_event_table[2];

// event_index is 0 or 1; any other is EFI_INVALID_PARAMETER, measuring nothing.
[[nodiscard]] EFI_STATUS efi_measure_blob(const void *data, UINT64 size, UINT32 event_index);
