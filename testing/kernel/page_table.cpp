#include "page_table.h"

#include "report.h"
#include "uart.h"

namespace {

constexpr uint64_t output_address_mask = 0x0000fffffffff000ull;
constexpr uint64_t page_bytes = 0x1000;

// Stage 1 descriptor bits (VMSAv8-64, 4 KiB granule).
constexpr uint64_t leaf_read_only = 1ull << 7;      // AP[2]
constexpr uint64_t leaf_pxn = 1ull << 53;           // EL1: privileged execute-never
constexpr uint64_t leaf_xn = 1ull << 54;            // EL1: UXN; EL2: XN
constexpr uint64_t table_pxn = 1ull << 59;
constexpr uint64_t table_xn = 1ull << 60;           // EL1: UXNTable; EL2: XNTable
constexpr uint64_t table_read_only = 1ull << 62;    // APTable[1]
constexpr uint64_t sctlr_wxn = 1ull << 19;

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

bool at_el2(uint64_t current_el)
{
    return ((current_el >> 2) & 3) == 2;
}

// The leaf for address, with the table descriptors' bits above it gathered
// in *tables; 0 when there is none.
uint64_t walk(uint64_t address, bool el2, uint64_t *tables)
{
    *tables = 0;
    const uint64_t tcr = read_tcr(el2);
    if (((tcr >> 14) & 3) != 0) // TG0: only the 4 KiB granule is walked
        return 0;
    const unsigned va_bits = 64 - (tcr & 0x3f);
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
        if (level == 3)
            return (desc & 2) ? desc : 0;
        if ((desc & 2) == 0) // a block
            return desc;
        *tables |= desc & (table_pxn | table_xn | table_read_only);
        table = desc & output_address_mask;
    }
    return 0;
}

enum class mode { unmapped, r_x, rw_, rwx, r__ };

mode mode_of(const page_access &a)
{
    if (!a.mapped)
        return mode::unmapped;
    if (a.writable)
        return a.executable ? mode::rwx : mode::rw_;
    return a.executable ? mode::r_x : mode::r__;
}

void write_mode(mode m)
{
    switch (m) {
    case mode::unmapped: uart_write("unmapped"); break;
    case mode::r_x: uart_write("r-x"); break;
    case mode::rw_: uart_write("rw-"); break;
    case mode::rwx: uart_write("rwx"); break;
    case mode::r__: uart_write("r--"); break;
    }
}

void write_run(bool first, uint64_t offset, uint64_t length, mode m)
{
    if (!first)
        uart_putc(';');
    uart_write_hex(offset);
    uart_putc('+');
    uart_write_hex(length);
    uart_putc(':');
    write_mode(m);
}

} // namespace

uint64_t page_table_leaf(uint64_t address, uint64_t current_el)
{
    uint64_t tables;
    return walk(address, at_el2(current_el), &tables);
}

page_access page_table_access(uint64_t address, uint64_t current_el, uint64_t sctlr)
{
    const bool el2 = at_el2(current_el);
    uint64_t tables;
    const uint64_t leaf = walk(address, el2, &tables);
    if (leaf == 0)
        return page_access{false, false, false};
    const bool writable = !(leaf & leaf_read_only) && !(tables & table_read_only);
    // At EL1 the privileged bits rule; at EL2 (one translation range) the
    // XN bits, the PXN positions being reserved as zero there.
    const bool never = el2 ? (leaf & (leaf_xn | leaf_pxn)) || (tables & (table_xn | table_pxn))
                           : (leaf & leaf_pxn) || (tables & table_pxn);
    const bool executable = !never && !(writable && (sctlr & sctlr_wxn));
    return page_access{true, writable, executable};
}

void report_page_access(const char *key, uint64_t base, uint64_t bytes, uint64_t current_el, uint64_t sctlr)
{
    report_field(key);
    bool first = true;
    uint64_t run_start = 0;
    mode run_mode = mode::unmapped;
    for (uint64_t offset = 0; offset < bytes; offset += page_bytes) {
        const mode m = mode_of(page_table_access(base + offset, current_el, sctlr));
        if (offset != 0 && m != run_mode) {
            write_run(first, run_start, offset - run_start, run_mode);
            first = false;
            run_start = offset;
        }
        run_mode = m;
    }
    if (bytes != 0)
        write_run(first, run_start, bytes - run_start, run_mode);
}
