/* Preloaded into a program (LD_PRELOAD) to refuse every malloc and calloc of exactly REFUSED_BYTES bytes, as an
 * allocator out of room would: null and ENOMEM. Every other request goes to the C library's allocator. This
 * reaches one optional block of a run whose size no other allocation has, where an address-space limit could
 * only be aimed at it by luck. */
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t bytes);
extern void* __libc_calloc(size_t count, size_t size);

static size_t refused_bytes(void)
{
    static int read;
    static size_t bytes;
    if (!read) {
        const char* text = getenv("REFUSED_BYTES");
        bytes = text ? (size_t)strtoull(text, NULL, 10) : 0;
        read = 1;
    }
    return bytes;
}

void* malloc(size_t bytes)
{
    if (bytes != 0 && bytes == refused_bytes()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(bytes);
}

void* calloc(size_t count, size_t size)
{
    if (count != 0 && size != 0 && count <= (size_t)-1 / size && count * size == refused_bytes()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}
