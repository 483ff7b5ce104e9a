// Where the compressed kernel lies.  On the target the image layout supplies
// it (the frame and its trailer inside the code section, found relative to the
// code); on the host a test supplies a frame of its own.
#pragma once

#include <stdint.h>

struct payload_location {
    const uint8_t *frame;          // the zstd frame
    uint64_t payload_bytes;        // its length, without the trailer
    const uint8_t *payload_trailer; // LE32 expanded_bytes, not aligned
    uint32_t image_code_bytes;     // executable part at the start of the image
};

payload_location efi_locate_payload();
