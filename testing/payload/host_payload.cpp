/*
 * Keeps one test payload in static storage. host_payload_set() appends the size trailer to a
 * frame, and efi_locate_payload() then returns pointers into that buffer, which hold only until
 * the next set.
 */
#include "testing/payload/host_payload.h"

#include <cstring>

#include "image/payload.h"
#include "zstd.h"

namespace {
// Frame and trailer in one buffer, as the image has them.
std::vector<uint8_t> stored;
uint64_t stored_frame_bytes;
uint32_t stored_code_bytes;
} // namespace

void host_payload_set(const std::vector<uint8_t> &frame, uint32_t expanded_bytes, uint32_t image_code_bytes)
{
    stored = frame;
    // Taken before the trailer is appended, so it is also the trailer's offset.
    stored_frame_bytes = frame.size();
    // Little-endian: 0x30000 is stored as 00 00 03 00.
    for (int i = 0; i < 4; i++)
        stored.push_back(uint8_t(expanded_bytes >> (8 * i)));
    stored_code_bytes = image_code_bytes;
}

std::vector<uint8_t> host_payload_compress(const std::vector<uint8_t> &data)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    // Streaming end-of-input leaves the content size out of the header.
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    // A nonzero remainder means the frame was not fully flushed into the buffer; that and errors
    // both give an empty vector.
    if (ZSTD_isError(left) || left != 0)
        return {};
    out.resize(o.pos);
    return out;
}

payload_location efi_locate_payload()
{
    return payload_location{stored.data(), stored_frame_bytes, stored.data() + stored_frame_bytes, stored_code_bytes};
}
