// What the kernel was handed, as start.S saved it.
#pragma once

#include <stdint.h>

struct boot_state {
    uint64_t x0, x1, x2, x3;
    uint64_t self;         // physical address of the image's first byte
    uint64_t current_el;   // CurrentEL as read (EL in bits 3:2)
    uint64_t sctlr;        // SCTLR of the current EL
};
static_assert(sizeof(boot_state) == 56, "start.S stores the fields by offset");
