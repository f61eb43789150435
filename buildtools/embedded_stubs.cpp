// embedded_stubs.cpp - the stub files, laid into read-only data by the
// assembler (see embedded_stubs.h). The build names the files in
// PELLOR_EMBED_X86 and PELLOR_EMBED_X64 and makes this object depend on
// them, so a rebuilt stub is embedded again.
#include "embedded_stubs.h"

#define PELLOR_EMBED(sym, file)                                                                             \
    __asm__(".section .rodata\n.balign 16\n.globl " #sym "_start\n.hidden " #sym "_start\n" #sym "_start:\n" \
            ".incbin \"" file "\"\n.globl " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n.previous\n");   \
    extern "C" const uint8_t sym##_start[] __attribute__((visibility("hidden")));                           \
    extern "C" const uint8_t sym##_end[] __attribute__((visibility("hidden")));

#ifdef PELLOR_EMBED_X86
PELLOR_EMBED(pellor_stub_x86, PELLOR_EMBED_X86)
#endif
#ifdef PELLOR_EMBED_X64
PELLOR_EMBED(pellor_stub_x64, PELLOR_EMBED_X64)
#endif

const embedded_stub &embedded_x86() {
#ifdef PELLOR_EMBED_X86
    static const embedded_stub s = {pellor_stub_x86_start, (size_t)(pellor_stub_x86_end - pellor_stub_x86_start)};
#else
    static const embedded_stub s = {nullptr, 0};
#endif
    return s;
}

const embedded_stub &embedded_x64() {
#ifdef PELLOR_EMBED_X64
    static const embedded_stub s = {pellor_stub_x64_start, (size_t)(pellor_stub_x64_end - pellor_stub_x64_start)};
#else
    static const embedded_stub s = {nullptr, 0};
#endif
    return s;
}
