// embedded_stubs.h - the stubs built into pellor-pack, so that the tool is
// one file to install. The host build embeds the files its cross builds
// made (PELLOR_X86_BUILD, PELLOR_X64_BUILD); a stub whose build was missing
// then has no data.
#ifndef PELLOR_TOOLS_EMBEDDED_STUBS_H
#define PELLOR_TOOLS_EMBEDDED_STUBS_H

#include <stddef.h>
#include <stdint.h>

struct embedded_stub {
    const uint8_t *data; // null when not built in
    size_t size;
};

const embedded_stub &embedded_x86();
const embedded_stub &embedded_x64();

#endif
