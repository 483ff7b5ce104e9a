// Entry of the test kernel: offset 0 of its flat image.  The boot stub
// branches here with x0 = device tree, x1..x3 = 0, MMU on (identity map).
// Nothing is assumed about sp or the address the image was placed at.

// Landing pad for any indirect branch, in case the page is guarded.
#define BTI_JC hint 38
#define BTI_C hint 34

    .section .text.entry, "ax"
    .global kernel_entry
    .type kernel_entry, %function
kernel_entry:
    BTI_JC
    // Keep the handed-over registers before anything can clobber them.
    mov     x19, x0
    mov     x20, x1
    mov     x21, x2
    mov     x22, x3
    mrs     x23, CurrentEL
    mrs     x24, sctlr_el1
    cmp     x23, #(2 << 2)
    b.ne    1f
    mrs     x24, sctlr_el2
1:
    adr     x25, kernel_entry
    adr     x9, kernel_stack_top
    and     x9, x9, #~0xf
    mov     sp, x9
    mov     x29, xzr
    mov     x30, xzr

    // kernel_main(boot_state *) with the state on the stack.
    sub     sp, sp, #64
    stp     x19, x20, [sp, #0]
    stp     x21, x22, [sp, #16]
    stp     x25, x23, [sp, #32]
    str     x24, [sp, #48]
    mov     x0, sp
    bl      kernel_main
2:  wfi
    b       2b
    .size kernel_entry, . - kernel_entry

// PSCI calls, SMC Calling Convention: function id in w0, result in x0.
    .section .text.psci, "ax"
    .global psci_call_hvc
    .type psci_call_hvc, %function
psci_call_hvc:
    BTI_C
    hvc     #0
    ret
    .size psci_call_hvc, . - psci_call_hvc

    .global psci_call_smc
    .type psci_call_smc, %function
psci_call_smc:
    BTI_C
    smc     #0
    ret
    .size psci_call_smc, . - psci_call_smc

// Mark the object BTI and PAC compatible like the compiled ones.
    .pushsection .note.gnu.property, "a"
    .balign 8
    .long 4
    .long 16
    .long 5
    .asciz "GNU"
    .long 0xc0000000
    .long 4
    .long 3
    .long 0
    .popsection
