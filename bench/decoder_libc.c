/* The image's decoder objects reach memcpy, memmove and memset as hidden
 * symbols: the image links them to its own routines, which hand the work to
 * the firmware's CopyMem and SetMem.  Here they go to the C library's
 * optimised routines, through the exported names of their checking twins. */
#include <stddef.h>

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_bytes);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_bytes);
void *__memset_chk(void *dst, int c, size_t n, size_t dst_bytes);

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN void *memcpy(void *dst, const void *src, size_t n) { return __memcpy_chk(dst, src, n, (size_t)-1); }
HIDDEN void *memmove(void *dst, const void *src, size_t n) { return __memmove_chk(dst, src, n, (size_t)-1); }
HIDDEN void *memset(void *dst, int c, size_t n) { return __memset_chk(dst, c, n, (size_t)-1); }
