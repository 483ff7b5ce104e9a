// Freestanding <stdlib.h> for the image.  There is no heap: the decompressor
// runs on a static context in a caller-supplied workspace, so an allocation
// request can only fail.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void *malloc(size_t size)
{
    (void)size;
    return NULL;
}

static inline void *calloc(size_t count, size_t size)
{
    (void)count;
    (void)size;
    return NULL;
}

static inline void free(void *p) { (void)p; }

#ifdef __cplusplus
}
#endif
