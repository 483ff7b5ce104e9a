// The payload as the image carries it: the frame and its trailer inside the
// code section (image/payload.S), the code-part length among the read-only
// data.  All three are reached relative to the program counter; nothing here
// is stored as an address.

#include "image/payload.h"

extern "C" const uint8_t payload_frame[];
extern "C" const uint8_t payload_trailer[];
extern "C" const uint32_t image_code_bytes;

payload_location efi_locate_payload()
{
    uintptr_t frame = reinterpret_cast<uintptr_t>(payload_frame);
    uintptr_t trailer = reinterpret_cast<uintptr_t>(payload_trailer);
    return payload_location{
        .frame = payload_frame,
        .payload_bytes = trailer - frame,
        .payload_trailer = payload_trailer,
        .image_code_bytes = image_code_bytes,
    };
}
