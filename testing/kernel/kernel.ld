/* The test kernel as a flat image: a code part (code and constants) and a
 * data part (variables and the stack) of KERNEL_CODE_BYTES and
 * KERNEL_DATA_BYTES, whole numbers of 64 KiB, so the stub can protect them
 * apart.  Linked at KERNEL_BASE (0 for the image; kernel.cmake links a second
 * copy elsewhere to prove the bytes do not depend on the address).  All three
 * come from kernel.cmake. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(kernel_entry)

KERNEL_STACK_BYTES = 0x4000;

SECTIONS
{
    . = KERNEL_BASE;
    .text : {
        kernel_image_start = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        kernel_code_used = .;
        . = kernel_image_start + KERNEL_CODE_BYTES;
        kernel_code_end = .;
    } =0

    .data : {
        kernel_data_start = .;
        *(.data .data.*)
    }
    .bss : {
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        kernel_stack_bottom = .;
        . += KERNEL_STACK_BYTES;
        kernel_stack_top = .;
        kernel_data_used = .;
    }
    /* The file must hold the whole data part, zeros included: it is
     * decompressed, not zero-filled by a loader.  This last word makes the
     * flat image reach the part's end. */
    .data.end kernel_data_start + KERNEL_DATA_BYTES - 8 : {
        QUAD(0)
        kernel_image_end = .;
    }

    /* Anything that would need a loader's help fails the link check. */
    .got : { *(.got .got.plt .igot .igot.plt) }
    .rela : { *(.rela.*) }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }

    /DISCARD/ : {
        *(.note.gnu.property .note.GNU-stack .comment .eh_frame .eh_frame_hdr .interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}

ASSERT(kernel_code_used <= kernel_image_start + KERNEL_CODE_BYTES, "the code part is full: raise KERNEL_CODE_BYTES")
ASSERT(kernel_data_start == kernel_code_end, "the data part follows the code part")
ASSERT(kernel_data_used <= kernel_data_start + KERNEL_DATA_BYTES - 8, "the data part is full: raise KERNEL_DATA_BYTES")
ASSERT(kernel_code_end % 0x10000 == 0 && kernel_image_end % 0x10000 == 0, "both parts are whole 64 KiB granules")
ASSERT(kernel_entry == kernel_image_start, "the entry must be the image's first byte")
ASSERT(SIZEOF(.got) == 0, "the kernel must not use a GOT")
ASSERT(SIZEOF(.rela) == 0, "the kernel must carry no relocations")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run")
ASSERT(SIZEOF(.data.rel.ro) == 0, "constant data must not hold addresses")
