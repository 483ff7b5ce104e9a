// The compressed kernel inside the code section: one zstd frame, directly
// followed by its decompressed size, and the length of the kernel's code
// part among the read-only data.  payload-params.h is written by the build
// from the kernel it was given.

#include "payload-params.h"

    .section .payload, "a"
    .balign 8
    .globl payload_frame
    .hidden payload_frame
payload_frame:
    .incbin PAYLOAD_FRAME_FILE

    // expanded_bytes, LE32, wherever the frame happens to end.
    .globl payload_trailer
    .hidden payload_trailer
payload_trailer:
    .byte (PAYLOAD_EXPANDED_BYTES) & 0xff
    .byte ((PAYLOAD_EXPANDED_BYTES) >> 8) & 0xff
    .byte ((PAYLOAD_EXPANDED_BYTES) >> 16) & 0xff
    .byte ((PAYLOAD_EXPANDED_BYTES) >> 24) & 0xff

    .section .rodata.image_code_bytes, "a"
    .balign 4
    .globl image_code_bytes
    .hidden image_code_bytes
image_code_bytes:
    .long PAYLOAD_IMAGE_CODE_BYTES
