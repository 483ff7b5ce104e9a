/* The four entry points of a zstd decoder build, under names of their own,
 * so that decompress_bench finds them in a shared object whose zstd symbols
 * are hidden (as in the image) or clash with another build's. */
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT size_t decoder_estimate(void) { return ZSTD_estimateDCtxSize(); }
EXPORT void *decoder_init_static(void *workspace, size_t bytes) { return ZSTD_initStaticDCtx(workspace, bytes); }
EXPORT size_t decoder_decompress(void *context, void *dst, size_t capacity, const void *src, size_t src_bytes)
{
    return ZSTD_decompressDCtx((ZSTD_DCtx *)context, dst, capacity, src, src_bytes);
}
EXPORT unsigned decoder_is_error(size_t result) { return ZSTD_isError(result); }
