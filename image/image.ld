/* The boot image, linked at 0 so that every address is also a file offset:
 * the headers in the first page, one code section holding the stub, the
 * payload and all read-only data, then the small data section with all
 * mutable state.  image/check-image.py checks the result and cuts the file.
 */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(efi_app_entry)

SECTIONS
{
    . = 0;
    .head : {
        KEEP(*(.head))
    }

    . = 0x1000;
    .text : {
        image_text_start = .;
        *(.text .text.*)
        /* Padding between input sections is zero, so the payload's
         * alignment shows as zero bytes behind the last instruction. */
        . = ALIGN(8);
        image_stub_end = .;
        KEEP(*(.payload))
        KEEP(*(.pe_debug))
        KEEP(*(.rodata.image_code_bytes))
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
        image_text_end = .;
    } =0

    /* Constant data that holds addresses: it needs relocations, which the
     * image cannot have.  Kept apart so the check can name it. */
    .data.rel.ro : {
        *(.data.rel.ro .data.rel.ro.*)
    }

    /* Linker-made sections of dynamic or GOT-based linking; any content
     * fails the check. */
    .got : { *(.got) *(.igot) }
    .got.plt : { *(.got.plt) *(.igot.plt) }
    .plt : { *(.plt) *(.iplt) }
    .rela.dyn : { *(.rela.iplt) *(.rela.dyn) *(.rela.got) }
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .interp : { *(.interp) }

    /* Static constructors are not allowed: nothing would run them.  Kept
     * through the section garbage collection so the check can name them. */
    .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) }
    .fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) }

    .data ALIGN(0x1000) : {
        image_data_start = .;
        /* The fixed head: the display-table GUID, then log_threshold. */
        KEEP(*(.data.head.0guid))
        KEEP(*(.data.head.1threshold))
        *(.data .data.*)
        image_data_stored_end = .;
    }
    .bss : {
        *(.bss .bss.* COMMON)
        image_data_end = .;
    }

    image_payload_bytes = payload_trailer - payload_frame;
    image_text_bytes = image_text_end - image_text_start;
    image_size = image_data_start + 0x400;

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.ARM.attributes)
    }
}

ASSERT(image_text_start == 0x1000, "the code section must start at 0x1000")
ASSERT(image_data_stored_end - image_data_start <= 0x200,
       "initialised data larger than the data section's stored 0x200 bytes")
ASSERT(image_data_end - image_data_start <= 0x400,
       "mutable state (.data and .bss) larger than the data section's 0x400 bytes")
