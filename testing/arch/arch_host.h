// Host stand-in for the architecture operations: register values are set by
// the test, maintenance operations are recorded, and the kernel entry unwinds
// back to the test instead of branching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace arch_host {

// Defaults look like a Cortex-A72: 64-byte I and D lines, LoC 2, LoUIS 1.
constexpr uint64_t default_ctr_el0 = 0x8444c004;
constexpr uint64_t default_clidr_el1 = 0x0a200023;

// Back to the defaults, logs emptied.  The firmware fixture calls it.
void reset();

void set_ctr_el0(uint64_t value);
void set_clidr_el1(uint64_t value);

// Maintenance operations in program order: "dc civac", "ic ialluis",
// "dsb ish", "isb".  A run of consecutive DC CIVACs is one "dc civac" entry;
// the addresses themselves are in dcache_lines().
const std::vector<std::string> &sequence();
// Every DC CIVAC address, in order.
const std::vector<uint64_t> &dcache_lines();
unsigned ctr_el0_reads();
unsigned clidr_el1_reads();

struct jump {
    bool happened = false; // arch_enter_kernel was reached
    uint64_t entry = 0;
    uint64_t x0 = 0;
};

// Runs fn; if it reaches arch_enter_kernel the call is recorded and control
// comes back here.  Frames between are abandoned, as on the real machine,
// so their destructors do not run.
jump run_until_jump(const std::function<void()> &fn);

// The last recorded entry (also outside run_until_jump's result).
const jump &last_jump();

} // namespace arch_host
