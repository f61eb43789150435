// fdicopy_speed.cpp - FDICopy over one cabinet in memory, output discarded,
// timed in this thread's CPU time.
//
// bench/shipped/CMakeLists.txt links this one program against each build of
// the cabinet library that `make bench` compares: the stub's own objects
// (its flags, its memcpy) and the -O2 build, on x86-64 and on i686 (as a
// Windows program under 32-bit Wine, and as a Linux program for counting
// instructions). bench/shipped-speed.sh runs the builds in turns.
//
// usage: fdicopy_speed CABINET [REPEATS]
// prints one line: bytes out, a hash of the output (from a first, untimed
// run: two builds must agree), and the CPU seconds of the fastest of
// REPEATS (default 1) timed runs. REPEATS 0 makes one plain run and prints
// the bytes out only: what an instruction count should see.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "fdi.h"
#include "memory_io.h"

namespace {

double thread_cpu_seconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    uint64_t k = (uint64_t)kernel.dwHighDateTime << 32 | kernel.dwLowDateTime;
    uint64_t u = (uint64_t)user.dwHighDateTime << 32 | user.dwLowDateTime;
    return (double)(k + u) * 1e-7;
#else
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
#endif
}

// The output: counted, and hashed when `hashing` is set.
struct output {
    bool hashing;
    uint64_t bytes, hash;
};

// The stand-in for the system's file read: a plain word loop, the same in
// every build (built with -fno-tree-loop-distribute-patterns, so it stays a
// loop), so that the stub's memcpy, linked in with its library, times only
// the library's own copies.
void read_copy(uint8_t *dst, const uint8_t *src, size_t n) {
    for (; n >= sizeof(uintptr_t); n -= sizeof(uintptr_t), dst += sizeof(uintptr_t), src += sizeof(uintptr_t)) {
        uintptr_t w;
        __builtin_memcpy(&w, src, sizeof w);
        __builtin_memcpy(dst, &w, sizeof w);
    }
    for (; n; n--) *dst++ = *src++;
}

uint32_t mem_read(void *, const fdi::memory_file &f, int64_t at, void *buf, uint32_t n) {
    int64_t avail = at < f.size ? f.size - at : 0;
    if (n > avail) n = (uint32_t)avail;
    read_copy(static_cast<uint8_t *>(buf), f.bytes + at, n);
    return n;
}
uint32_t mem_write(void *user, intptr_t, const void *buf, uint32_t n) {
    output *o = static_cast<output *>(user);
    o->bytes += n;
    if (o->hashing) {
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        for (uint32_t i = 0; i < n; i++) o->hash = (o->hash ^ p[i]) * 0x100000001b3ull;
    }
    return n;
}
intptr_t notify(void *, int code, FDINOTIFICATION *) { return code == fdintCOPY_FILE || code == fdintCLOSE_FILE_INFO; }

// FDICopy over the cabinet `size` bytes at `cab`.
bool run_once(const uint8_t *cab, size_t size, output *out) {
    fdi::memory_io io;
    io.user = out;
    io.alloc = [](void *, uint32_t n) { return malloc(n); };
    io.release = [](void *, void *p) { free(p); };
    io.read_at = mem_read;
    io.write = mem_write;
    io.notify = notify;
    io.file.bytes = cab;
    io.file.size = (int64_t)size;
    ERF erf{};
    return fdi::fdicopy_over(io.table()).run("bench.cab", "", &erf) != 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s CABINET [REPEATS]\n", argv[0]);
        return 2;
    }
    int repeats = argc > 2 ? atoi(argv[2]) : 1;
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    size_t cab_size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *data = static_cast<uint8_t *>(malloc(cab_size ? cab_size : 1));
    if (!data || fread(data, 1, cab_size, f) != cab_size) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    fclose(f);

    output out{false, 0, 0};
    if (repeats <= 0) {
        if (!run_once(data, cab_size, &out)) return 1;
        printf("%llu\n", (unsigned long long)out.bytes);
        return 0;
    }
    out.hashing = true;
    out.hash = 0xcbf29ce484222325ull;
    if (!run_once(data, cab_size, &out)) {
        fprintf(stderr, "%s: FDICopy failed on %s\n", argv[0], argv[1]);
        return 1;
    }
    out.hashing = false;
    const uint64_t total = out.bytes, hash = out.hash;
    double best = 0;
    for (int r = 0; r < repeats; r++) {
        double t0 = thread_cpu_seconds();
        run_once(data, cab_size, &out);
        double t = thread_cpu_seconds() - t0;
        if (r == 0 || t < best) best = t;
    }
    printf("%llu %016llx %.4f\n", (unsigned long long)total, (unsigned long long)hash, best);
    free(data);
    return 0;
}
