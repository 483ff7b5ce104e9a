// The first page of the file: the container header in the DOS header area,
// then the PE32+ headers and the section table.  Every value that depends on
// the link comes from a symbol of image.ld; these are the only absolute
// references in the image, resolved at link time into plain numbers.

#define PE_DEBUG_ENTRY_BYTES 28
#define EX_DLLCHARACTERISTICS_OFFSET 0x150

    .section .head, "a"
image_head:

    // zimg_header
    .ascii "MZ"
    .short 0
    .ascii "zimg"
    .long payload_frame             // payload_offset: file offset == RVA
    .long image_payload_bytes       // payload_bytes, without the trailer
    .quad 0
    .ascii "zstd"
    .fill 28, 1, 0                  // compression name, NUL-padded to 55
    .long 0x818223CD                // image_magic
    .long pe_signature - image_head // PE header offset

pe_signature:
    .ascii "PE"
    .short 0

    // COFF file header
    .short 0xAA64                   // Machine: ARM64
    .short 2                        // NumberOfSections
    .long 0                         // TimeDateStamp
    .long 0                         // PointerToSymbolTable
    .long 0                         // NumberOfSymbols
    .short optional_header_end - optional_header
    .short 0x0206                   // EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | DEBUG_STRIPPED

optional_header:
    .short 0x020B                   // PE32+
    .byte 0, 0                      // linker version
    .long image_text_bytes          // SizeOfCode
    .long 0x400                     // SizeOfInitializedData: the data section's virtual size
    .long 0                         // SizeOfUninitializedData
    .long efi_app_entry             // AddressOfEntryPoint
    .long image_text_start          // BaseOfCode
    .quad 0                         // ImageBase
    .long 0x1000                    // SectionAlignment
    .long 0x200                     // FileAlignment
    .short 0, 0                     // operating-system version
    .short 3, 0                     // image version
    .short 0, 0                     // subsystem version
    .long 0                         // Win32VersionValue
    .long image_size                // SizeOfImage: data RVA + 0x400, not rounded up
    .long 0x1000                    // SizeOfHeaders
    .long 0                         // CheckSum
    .short 10                       // Subsystem: EFI application
    .short 0x0100                   // DllCharacteristics: NX_COMPAT
    .quad 0, 0, 0, 0                // stack and heap reserve and commit
    .long 0                         // LoaderFlags
    .long 7                         // NumberOfRvaAndSizes

    // Data directories: export, import, resource, exception, security and
    // base relocation stay empty; the seventh is the debug directory.
    .quad 0, 0, 0, 0, 0, 0
    .long image_pe_debug
    .long PE_DEBUG_ENTRY_BYTES
optional_header_end:

    // Section table
    .ascii ".text\0\0\0"
    .long image_text_bytes          // VirtualSize
    .long image_text_start          // VirtualAddress
    .long image_text_bytes          // SizeOfRawData
    .long image_text_start          // PointerToRawData
    .long 0, 0                      // relocations, line numbers
    .short 0, 0
    .long 0x60000020                // code, execute, read

    .ascii ".data\0\0\0"
    .long 0x400                     // VirtualSize
    .long image_data_start          // VirtualAddress
    .long 0x200                     // SizeOfRawData: the stored part
    .long image_data_start          // PointerToRawData
    .long 0, 0
    .short 0, 0
    .long 0xC0000040                // initialised data, read, write

    // The debug entry's data: IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT.
    .if . - image_head != EX_DLLCHARACTERISTICS_OFFSET
    .error "the extended DLL characteristics must follow the section table at 0x150"
    .endif
    .long 0x40

    // The one debug directory entry, placed by image.ld among the read-only
    // data right behind the payload trailer.
    .section .pe_debug, "a"
    .balign 4
    .globl image_pe_debug
    .hidden image_pe_debug
image_pe_debug:
    .long 0                         // Characteristics
    .long 0                         // TimeDateStamp
    .short 0, 0                     // version
    .long 20                        // Type: IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS
    .long 4                         // SizeOfData
    .long 0                         // AddressOfRawData: only in the headers
    .long EX_DLLCHARACTERISTICS_OFFSET
    .if . - image_pe_debug != PE_DEBUG_ENTRY_BYTES
    .error "the debug directory entry is 28 bytes"
    .endif
