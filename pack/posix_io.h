// posix_io.h - FDI callbacks over POSIX files, for the host tools and
// benchmarks.
//
// Like the stub, these see a file through a window that starts `window`
// bytes in, so a package (stub + cabinet) is read without cutting the
// cabinet out first. The window is no state of theirs: the calls that need
// it take it, and a program's own callbacks pass the window of the cabinet
// they read.
//
// A handle reads ahead: the library asks for a data block (some kilobytes)
// or a piece of the file list (512 bytes) at a time, and a system call for
// each cost more than copying the same bytes once more from a buffer, so
// reads are served from read_ahead bytes (about 256 KiB) read at once, and
// a seek within them moves no file position.
#ifndef PELLOR_TOOLS_POSIX_IO_H
#define PELLOR_TOOLS_POSIX_IO_H

#include <stdint.h>

#include "fdi.h"

namespace posix_io {

// Blocks from alloc() take slots of this size where they fit (see
// posix_io.cpp); a handle's read-ahead leaves room for its own fields.
const uint32_t pool_slot = 256u << 10;
const uint32_t read_ahead = pool_slot - 64;

// The library's allocator, also for a front end's buffers: what alloc()
// gives, release() takes back. For one thread: its slots are plain
// globals (pellor-extract runs one reading; pellor-pack's read-back on
// several threads allocates with malloc).
void *alloc(uint32_t size);
void release(void *block);

// Opens `path` for reading, positioned at the window's start; -1 with
// errno set when it cannot be.
intptr_t open(const char *path, uint32_t window);
uint32_t read(intptr_t hf, void *buf, uint32_t count);
int close(intptr_t hf);
// Positions are the window's (position.h): the seek from the start adds
// it, and a position before the window or past 2^31 - 1 within it is
// refused.
int32_t seek(intptr_t hf, int32_t distance, int origin, uint32_t window);
// The size of the whole file (window included) when it was opened.
uint64_t size(intptr_t hf);

// A short text for an FDI operation code.
const char *error_text(int code);

} // namespace posix_io

#endif
