// The translation the kernel runs under (the firmware's identity map).
#pragma once

#include <stdint.h>

// The leaf descriptor (block or page) that maps address through TTBR0 of the
// current exception level, or 0 when it is unmapped or the tables use a
// granule other than 4 KiB.
uint64_t page_table_leaf(uint64_t address, uint64_t current_el);
