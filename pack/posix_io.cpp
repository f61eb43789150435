// posix_io.cpp - see posix_io.h.
#include "posix_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace posix_io {

void *alloc(uint32_t size) { return malloc(size ? size : 1); }

void release(void *block) { free(block); }

intptr_t open(const char *path, uint32_t window) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (lseek(fd, window, SEEK_SET) != (off_t)window) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint32_t read(intptr_t hf, void *buf, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read((int)hf, (char *)buf + done, count - done);
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    return done;
}

uint32_t write(intptr_t hf, void *buf, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write((int)hf, (const char *)buf + done, count - done);
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    return done;
}

int close(intptr_t hf) { return ::close((int)hf) == 0 ? 0 : -1; }

int32_t seek(intptr_t hf, int32_t distance, int origin, uint32_t window) {
    off_t r;
    switch (origin) {
    case FDI_SEEK_SET: r = lseek((int)hf, (off_t)distance + window, SEEK_SET); break;
    case FDI_SEEK_CUR: r = lseek((int)hf, distance, SEEK_CUR); break;
    default: r = lseek((int)hf, distance, SEEK_END); break;
    }
    if (r < 0 || r - (off_t)window > 0x7fffffff) return -1;
    return (int32_t)(r - (off_t)window);
}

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
