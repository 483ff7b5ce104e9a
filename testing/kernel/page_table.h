// The translation the kernel runs under (the firmware's identity map).
#pragma once

#include <stdint.h>

// The leaf descriptor (block or page) that maps address through TTBR0 of the
// current exception level, or 0 when it is unmapped or the tables use a
// granule other than 4 KiB.
uint64_t page_table_leaf(uint64_t address, uint64_t current_el);

// What the live tables allow at the current exception level for the page
// holding address: the leaf's permissions together with the limits its table
// descriptors put on everything below them, and SCTLR's WXN.
struct page_access {
    bool mapped;
    bool writable;
    bool executable;
};
page_access page_table_access(uint64_t address, uint64_t current_el, uint64_t sctlr);

// Reports as "key=RUN;RUN;..." the access of every 4 KiB page of
// [base, base + bytes): each RUN is OFFSET+LENGTH:MODE, offsets from base,
// MODE "r-x", "rw-", "rwx", "r--" or "unmapped", neighbouring pages of the
// same access in one run.
void report_page_access(const char *key, uint64_t base, uint64_t bytes, uint64_t current_el, uint64_t sctlr);
