// posix_io.cpp - see posix_io.h.
#include "posix_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "position.h"

namespace posix_io {

namespace {

// An open file: the descriptor, the position the library reads from next,
// and the bytes read ahead, which start at `buf_at`. Positions are the
// file's own (the window included); every read is a pread, so the
// descriptor's own position is never used.
struct reader {
    int fd;
    uint64_t pos;
    uint64_t size;
    uint64_t buf_at;
    uint32_t buf_len;
    uint8_t buf[read_ahead];
};
static_assert(sizeof(reader) <= pool_slot, "a reader takes one slot");

reader *of(intptr_t hf) { return reinterpret_cast<reader *>(hf); }

// Reads up to `count` bytes at `at`: fewer only at the end of the file or
// on an error.
uint32_t read_at(int fd, uint8_t *dst, uint32_t count, uint64_t at) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, dst + done, count - done, (off_t)(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    return done;
}

} // namespace

// Memory. Every page the process touches costs a fault and a page-table
// update, several microseconds each on a virtual machine, where 4 KiB
// pages made a 2 MiB LZX window some 530 faults and the buffers here a
// few hundred more. So larger blocks live on 2 MiB pages where the system
// gives them (MADV_HUGEPAGE; where it does not, the advice is ignored and
// small pages serve as before):
//  - blocks of 16 KiB up to a slot (the read-ahead, a front end's write
//    buffer, the library's input buffer and smaller decoder states) take
//    slots of one 2 MiB block, made on first use; when all are taken,
//    malloc serves;
//  - larger blocks (the larger LZX windows) get 2 MiB-aligned blocks of
//    their own, at least 2 MiB, whose whole 2 MiB pages are advised (the
//    rest of a 2^21 window's block, 150 KB, stays on small pages rather
//    than take 2 MiB more); the matches' reach across the window also
//    misses the TLB less.
// Measured: about 5% less CPU time extracting LZX:21, 1% MSZIP.
// Under AddressSanitizer every block comes from malloc, so that it sees
// each block's bounds.
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool plain_malloc = true;
#else
constexpr bool plain_malloc = false;
#endif

constexpr size_t huge_page = 2u << 20;
constexpr unsigned pool_slots = huge_page / pool_slot;
uint8_t *pool = nullptr;
bool pool_tried = false;
uint32_t pool_used = 0; // a bit per slot

void *huge_block(size_t size) {
    void *p = nullptr;
    if (posix_memalign(&p, huge_page, size) != 0) return nullptr;
    madvise(p, size & ~(huge_page - 1), MADV_HUGEPAGE);
    return p;
}

} // namespace

void *alloc(uint32_t size) {
    if (plain_malloc) return malloc(size ? size : 1);
    if (size > pool_slot) return huge_block(size < huge_page ? huge_page : size);
    if (size >= (16u << 10)) {
        if (!pool_tried) {
            pool_tried = true;
            pool = static_cast<uint8_t *>(huge_block(huge_page));
        }
        for (unsigned i = 0; pool && i < pool_slots; i++) {
            if (!(pool_used & 1u << i)) {
                pool_used |= 1u << i;
                return pool + (size_t)i * pool_slot;
            }
        }
    }
    return malloc(size ? size : 1);
}

void release(void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    if (pool && b >= pool && b < pool + huge_page)
        pool_used &= ~(1u << (unsigned)((size_t)(b - pool) / pool_slot));
    else
        free(block);
}

intptr_t open(const char *path, uint32_t window) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // Only a file that can be read from any position will do (a pipe or a
    // terminal cannot).
    if (fstat(fd, &st) != 0 || lseek(fd, window, SEEK_SET) != (off_t)window) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    reader *r = static_cast<reader *>(alloc(sizeof(reader)));
    if (!r) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    r->fd = fd;
    r->pos = window;
    r->size = (uint64_t)st.st_size;
    r->buf_at = 0;
    r->buf_len = 0;
    return reinterpret_cast<intptr_t>(r);
}

uint32_t read(intptr_t hf, void *buf, uint32_t count) {
    reader *r = of(hf);
    uint8_t *dst = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < count) {
        if (r->pos >= r->buf_at && r->pos < r->buf_at + r->buf_len) {
            uint64_t avail = r->buf_at + r->buf_len - r->pos;
            uint32_t take = count - done < avail ? count - done : (uint32_t)avail;
            memcpy(dst + done, r->buf + (r->pos - r->buf_at), take);
            done += take;
            r->pos += take;
            continue;
        }
        r->buf_at = r->pos;
        r->buf_len = read_at(r->fd, r->buf, read_ahead, r->pos);
        if (r->buf_len == 0) break;
    }
    return done;
}

int close(intptr_t hf) {
    reader *r = of(hf);
    int rc = ::close(r->fd);
    release(r);
    return rc == 0 ? 0 : -1;
}

int32_t seek(intptr_t hf, int32_t distance, int origin, uint32_t window) {
    reader *r = of(hf);
    int64_t to;
    int32_t offset = SeekPosition(window, (int64_t)r->pos, (int64_t)r->size, distance, origin, &to);
    if (offset >= 0) r->pos = (uint64_t)to;
    return offset;
}

uint64_t size(intptr_t hf) { return of(hf)->size; }

const char *error_text(int code) {
    switch (code) {
    case FDIERROR_NONE: return "no error";
    case FDIERROR_CABINET_NOT_FOUND: return "cabinet not found";
    case FDIERROR_NOT_A_CABINET: return "not a cabinet";
    case FDIERROR_UNKNOWN_CABINET_VERSION: return "unknown cabinet version";
    case FDIERROR_CORRUPT_CABINET: return "corrupt cabinet";
    case FDIERROR_ALLOC_FAIL: return "out of memory";
    case FDIERROR_BAD_COMPR_TYPE: return "unknown compression type";
    case FDIERROR_MDI_FAIL: return "bad compressed data";
    case FDIERROR_TARGET_FILE: return "cannot write extracted file";
    case FDIERROR_RESERVE_MISMATCH: return "reserve sizes differ across the set";
    case FDIERROR_WRONG_CABINET: return "wrong cabinet in the set";
    case FDIERROR_USER_ABORT: return "aborted";
    }
    return "unknown error";
}

} // namespace posix_io
