// The string routines libfdt's read-only half calls, beyond what libc.cpp
// gives the kernel.
#include <stddef.h>

// Without this, GCC may recognise a loop as a library routine and replace it with a call, so a
// function here could end up calling itself.
#define PROBE_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

PROBE_LOOP void *memchr(const void *s, int c, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n; ++i)
        if (p[i] == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p + i);
    return nullptr;
}

PROBE_LOOP size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is never read.
    while (n < max && s[n])
        ++n;
    return n;
}

PROBE_LOOP char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        // The end test follows the comparison, so searching for 0 returns the terminator's
        // address.
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

} // extern "C"
