// The C-named memory and string routines that zstd, libfdt and the compiler's
// own generated code call on the freestanding image.  The host build keeps its
// C library, so all of this exists only in the image.
#if defined(STUB_TARGET)

#include <stddef.h>
#include <stdint.h>

#include "firmware/system.h"

// Copies and fills go to the firmware's CopyMem and SetMem for as long as the
// system table offers boot services; before the table is saved and from the
// first call of ExitBootServices on (a rejected key included), the plain
// loops below do the work.
static EFI_BOOT_SERVICES *libc_boot_services()
{
    return fw_system_table && !fw_exit_started ? fw_system_table->BootServices : nullptr;
}

// The optimiser must not recognise these loops as the very routines they
// implement and turn them into calls to themselves.
#if defined(__clang__)
#define LIBC_LOOP __attribute__((used))
#else
#define LIBC_LOOP __attribute__((used, optimize("no-tree-loop-distribute-patterns")))
#endif

extern "C" {

LIBC_LOOP void *memcpy(void *__restrict dst, const void *__restrict src, size_t n)
{
    if (EFI_BOOT_SERVICES *bs = libc_boot_services(); bs && n) {
        bs->CopyMem(dst, src, n);
        return dst;
    }
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return dst;
}

LIBC_LOOP void *memmove(void *dst, const void *src, size_t n)
{
    // The firmware's CopyMem copies overlapping buffers correctly too.
    if (EFI_BOOT_SERVICES *bs = libc_boot_services(); bs && n) {
        bs->CopyMem(dst, src, n);
        return dst;
    }
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n) {
        // No overlap that a forward copy would trample.
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

LIBC_LOOP void *memset(void *dst, int c, size_t n)
{
    if (EFI_BOOT_SERVICES *bs = libc_boot_services(); bs && n) {
        bs->SetMem(dst, n, static_cast<UINT8>(c));
        return dst;
    }
    unsigned char *d = static_cast<unsigned char *>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<unsigned char>(c);
    return dst;
}

LIBC_LOOP int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

LIBC_LOOP void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n; i++)
        if (p[i] == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p + i);
    return nullptr;
}

LIBC_LOOP size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

LIBC_LOOP size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != '\0')
        n++;
    return n;
}

LIBC_LOOP int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

LIBC_LOOP int strncmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

LIBC_LOOP char *strchr(const char *s, int c)
{
    for (;; s++) {
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (*s == '\0')
            return nullptr;
    }
}

LIBC_LOOP char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; s++) {
        if (*s == static_cast<char>(c))
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

} // extern "C"

#endif
