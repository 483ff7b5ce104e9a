/*
 * Test-side bodies for the arch_ operations, working on one function-local static record. Register
 * reads return what the test set and count themselves, maintenance operations go into a log, and
 * arch_enter_kernel stores its arguments and long-jumps to the landing left by run_until_jump. A
 * kernel entry therefore needs a run_until_jump still active on the stack; without one the process
 * aborts.
 */
#include "testing/arch/arch_host.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "arch/arch.h"

namespace arch_host {
namespace {

struct recorder {
    uint64_t ctr = default_ctr_el0;
    uint64_t clidr = default_clidr_el1;
    std::vector<std::string> ops;
    std::vector<uint64_t> lines;
    unsigned ctr_reads = 0;
    unsigned clidr_reads = 0;
    jump last;
    std::jmp_buf *landing = nullptr;
};

recorder &rec()
{
    static recorder r;
    return r;
}

void note(const char *op)
{
    auto &ops = rec().ops;
    // Consecutive line operations collapse into one entry.
    if (std::string(op) == "dc civac" && !ops.empty() && ops.back() == "dc civac")
        return;
    ops.emplace_back(op);
}

} // namespace

void reset()
{
    // The landing survives the reset: if fn calls reset() under run_until_jump, a lost pointer
    // would turn the next kernel entry into an abort.
    std::jmp_buf *landing = rec().landing;
    rec() = recorder{};
    rec().landing = landing;
}

void set_ctr_el0(uint64_t value) { rec().ctr = value; }
void set_clidr_el1(uint64_t value) { rec().clidr = value; }
const std::vector<std::string> &sequence() { return rec().ops; }
const std::vector<uint64_t> &dcache_lines() { return rec().lines; }
unsigned ctr_el0_reads() { return rec().ctr_reads; }
unsigned clidr_el1_reads() { return rec().clidr_reads; }
const jump &last_jump() { return rec().last; }

jump run_until_jump(const std::function<void()> &fn)
{
    std::jmp_buf here;
    // Saved so that runs can nest. It is not modified after setjmp, so its value is still defined
    // when longjmp comes back.
    std::jmp_buf *outer = rec().landing;
    rec().last = jump{};
    rec().landing = &here;
    if (setjmp(here) == 0) {
        fn();
        rec().landing = outer;
        return jump{};
    }
    rec().landing = outer;
    return rec().last;
}

} // namespace arch_host

using arch_host::rec;

uint64_t arch_read_ctr_el0()
{
    rec().ctr_reads++;
    return rec().ctr;
}

uint64_t arch_read_clidr_el1()
{
    rec().clidr_reads++;
    return rec().clidr;
}

void arch_clean_invalidate_dcache_line(uint64_t address)
{
    // Logged even when note() folds the operation: three cleans in a row give three addresses but
    // one entry.
    rec().lines.push_back(address);
    arch_host::note("dc civac");
}

void arch_invalidate_icache_all_is() { arch_host::note("ic ialluis"); }
void arch_dsb_ish() { arch_host::note("dsb ish"); }
void arch_isb() { arch_host::note("isb"); }

void arch_enter_kernel(uint64_t entry, uint64_t arg0)
{
    rec().last = arch_host::jump{true, entry, arg0};
    if (!rec().landing) {
        // Nothing to come back to: the test forgot run_until_jump.
        std::fprintf(stderr, "arch_enter_kernel(0x%llx, 0x%llx) outside arch_host::run_until_jump\n",
                     static_cast<unsigned long long>(entry), static_cast<unsigned long long>(arg0));
        std::abort();
    }
    std::longjmp(*rec().landing, 1);
}
