// The test kernel: reports what it was handed on one line, then powers the
// machine off.  Later checks add fields to the report in kernel_report().
#include "boot_state.h"
#include "handover_probe.h"
#include "psci.h"
#include "report.h"
#include "uart.h"

namespace {

void kernel_report(const boot_state &state)
{
    report_begin();
    report_hex("self", state.self);
    report_hex("x0", state.x0);
    report_hex("x1", state.x1);
    report_hex("x2", state.x2);
    report_hex("x3", state.x3);
    report_dec("el", (state.current_el >> 2) & 3);
    report_bool("mmu", state.sctlr & 1);
    report_hex("sctlr", state.sctlr);
    probe_handover(state);
    report_end();
}

} // namespace

extern "C" [[noreturn]] void kernel_main(const boot_state *state)
{
    kernel_report(*state);
    psci_system_off(state->current_el);
    uart_write("TAVRO-KERNEL-HALT power-off refused\n");
    for (;;)
        asm volatile("wfi");
}
