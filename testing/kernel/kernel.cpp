// The test kernel: reports what it was handed on one line, then powers the
// machine off.  Later checks add fields to the report in kernel_report().
#include "boot_state.h"
#include "display_probe.h"
#include "event_log_probe.h"
#include "handover_probe.h"
#include "initrd_probe.h"
#include "page_table.h"
#include "pci_probe.h"
#include "psci.h"
#include "report.h"
#include "uart.h"

extern "C" char kernel_image_start[], kernel_code_end[], kernel_image_end[];

namespace {

uint64_t kernel_code_bytes()
{
    return static_cast<uint64_t>(kernel_code_end - kernel_image_start);
}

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
    // How the firmware's map covers the code and the data part: the
    // access-permission, execute-never and guarded-page bits show whether
    // the image was protected.
    report_hex("code_pte", page_table_leaf(state.self, state.current_el));
    report_hex("data_pte", page_table_leaf(state.self + kernel_code_bytes(), state.current_el));
    // Both parts' lengths, and what every page of the image allows.
    report_hex("code_bytes", kernel_code_bytes());
    report_hex("image_bytes", static_cast<uint64_t>(kernel_image_end - kernel_image_start));
    report_page_access("pages", state.self, static_cast<uint64_t>(kernel_image_end - kernel_image_start),
                       state.current_el, state.sctlr);
    probe_handover(state);
    probe_initrd(state);
    probe_event_log(state);
    probe_pci(state);
    probe_display(state);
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
