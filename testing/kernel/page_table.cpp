/*
 * Walks the live translation tables in software, from TTBR0 down to the descriptor that maps an
 * address. Table addresses are dereferenced as they are, which works only while the tables
 * themselves are identity-mapped.
 */
#include "page_table.h"

namespace {

constexpr uint64_t output_address_mask = 0x0000fffffffff000ull;

uint64_t read_tcr(bool el2)
{
    uint64_t v;
    if (el2)
        asm volatile("mrs %0, tcr_el2" : "=r"(v));
    else
        asm volatile("mrs %0, tcr_el1" : "=r"(v));
    return v;
}

uint64_t read_ttbr0(bool el2)
{
    uint64_t v;
    if (el2)
        asm volatile("mrs %0, ttbr0_el2" : "=r"(v));
    else
        asm volatile("mrs %0, ttbr0_el1" : "=r"(v));
    return v;
}

} // namespace

uint64_t page_table_leaf(uint64_t address, uint64_t current_el)
{
    const bool el2 = ((current_el >> 2) & 3) == 2;
    const uint64_t tcr = read_tcr(el2);
    if (((tcr >> 14) & 3) != 0) // TG0: only the 4 KiB granule is walked
        return 0;
    const unsigned va_bits = 64 - (tcr & 0x3f);
    // These bounds keep the starting level between 0 and 2: 48 bits give 4 - 44/9 = 0, 39 give 1
    // and 25 give 2. Address bits above the range are not translated by TTBR0.
    if (va_bits < 25 || va_bits > 48 || (address >> va_bits) != 0)
        return 0;
    // 9 bits a level above the 12-bit page offset.
    int level = 4 - static_cast<int>((va_bits - 12 + 8) / 9);
    uint64_t table = read_ttbr0(el2) & output_address_mask;
    for (; level <= 3; ++level) {
        const unsigned shift = 12 + 9 * (3 - level);
        const uint64_t index = (address >> shift) & 0x1ff;
        const uint64_t desc = reinterpret_cast<const volatile uint64_t *>(table)[index];
        if ((desc & 1) == 0)
            return 0;
        // At the last level bit 1 must be set for a page, whereas above it a clear bit 1 marks a
        // block.
        if (level == 3)
            return (desc & 2) ? desc : 0;
        if ((desc & 2) == 0) // a block
            return desc;
        table = desc & output_address_mask;
    }
    return 0;
}
