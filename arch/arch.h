// The few architecture operations the image needs.  The target build
// implements them with AArch64 system registers and instructions; the host
// build links a recording stand-in (testing/arch) instead.
#pragma once

#include <stdint.h>

uint64_t arch_read_ctr_el0();
uint64_t arch_read_clidr_el1();
void arch_clean_invalidate_dcache_line(uint64_t address); // DC CIVAC
void arch_invalidate_icache_all_is();                     // IC IALLUIS
void arch_dsb_ish();                                      // DSB ISH
void arch_isb();                                          // ISB

// Branches to entry with x0 = arg0 and x1..x3 = 0.  Never returns on the
// target; the host stand-in records the call and unwinds to the test.
[[noreturn]] void arch_enter_kernel(uint64_t entry, uint64_t arg0);
