// crt.cpp - the three C library functions the stub links without a C
// runtime: the fdi library's copies, and the compiler's own block moves and
// clears, call them.
//
// rep movs / rep stosb are two bytes each and, on every x86 since Ivy
// Bridge, as fast as an unrolled copy for the block sizes the cabinet layer
// moves (whole 32 KiB data blocks). The direction flag is clear on entry to
// any function by the ABI. The one plain loop (an overlapping copy towards
// higher addresses, rare) is built with -fno-tree-loop-distribute-patterns
// (cmake/stub-flags.cmake), or GCC would turn it back into a call to memmove.
#include <stddef.h>

extern "C" {

// Whole words first, then the bytes left: a word a step is as fast as a
// byte a step where the processor has fast strings, faster where it has not
// (before Ivy Bridge), and takes a quarter (an eighth) of the steps where
// each step costs the same (an emulator running the stub).
void *memcpy(void *dest, const void *src, size_t n) {
    void *d = dest;
    size_t words = n / sizeof(size_t), rest = n % sizeof(size_t);
#if defined(__x86_64__)
    __asm__ volatile("rep movsq" : "+D"(d), "+S"(src), "+c"(words) : : "memory");
#else
    __asm__ volatile("rep movsl" : "+D"(d), "+S"(src), "+c"(words) : : "memory");
#endif
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(rest) : : "memory");
    return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
    unsigned char *d = (unsigned char *)dest;
    const unsigned char *s = (const unsigned char *)src;
    if (d <= s || d >= s + n) return memcpy(dest, src, n);
    while (n--) d[n] = s[n];
    return dest;
}

void *memset(void *dest, int c, size_t n) {
    void *d = dest;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dest;
}

} // extern "C"
