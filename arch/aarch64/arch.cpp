// The architecture operations on AArch64.  Written as inline assembly inside
// ordinary functions, so the compiler gives each one its landing pad and
// return-address signing like any other function of the image.

#include "arch/arch.h"

uint64_t arch_read_ctr_el0()
{
    uint64_t value;
    asm volatile("mrs %0, ctr_el0" : "=r"(value));
    return value;
}

uint64_t arch_read_clidr_el1()
{
    uint64_t value;
    asm volatile("mrs %0, clidr_el1" : "=r"(value));
    return value;
}

void arch_clean_invalidate_dcache_line(uint64_t address)
{
    asm volatile("dc civac, %0" : : "r"(address) : "memory");
}

void arch_invalidate_icache_all_is() { asm volatile("ic ialluis" : : : "memory"); }

void arch_dsb_ish() { asm volatile("dsb ish" : : : "memory"); }

void arch_isb() { asm volatile("isb" : : : "memory"); }

void arch_enter_kernel(uint64_t entry, uint64_t arg0)
{
    // x16 carries the target.  Branching with link leaves the return
    // address on the trap behind the branch, so a kernel that returns stops
    // there instead of running on in a stub whose boot services are gone;
    // a "bti c" landing pad accepts the call.
    register uint64_t x0 asm("x0") = arg0;
    register uint64_t x16 asm("x16") = entry;
    asm volatile("mov x1, xzr\n\t"
                 "mov x2, xzr\n\t"
                 "mov x3, xzr\n\t"
                 "blr x16\n\t"
                 "udf #0"
                 :
                 : "r"(x0), "r"(x16)
                 : "x1", "x2", "x3", "x30", "memory");
    __builtin_unreachable();
}
