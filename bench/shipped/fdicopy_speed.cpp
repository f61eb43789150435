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

// The cabinet, read whole; the open handles are positions in it.
const uint8_t *cab;
size_t cab_size;
struct input {
    size_t pos;
};

// The output: counted, and hashed when `hashing` is set.
bool hashing;
uint64_t out_bytes, out_hash;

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

void *mem_alloc(uint32_t n) { return malloc(n); }
void mem_free(void *p) { free(p); }
intptr_t mem_open(char *, int, int) { return reinterpret_cast<intptr_t>(new input{0}); }
uint32_t mem_read(intptr_t hf, void *buf, uint32_t n) {
    input *in = reinterpret_cast<input *>(hf);
    size_t avail = in->pos < cab_size ? cab_size - in->pos : 0;
    if (n > avail) n = (uint32_t)avail;
    read_copy(static_cast<uint8_t *>(buf), cab + in->pos, n);
    in->pos += n;
    return n;
}
uint32_t mem_write(intptr_t, void *buf, uint32_t n) {
    out_bytes += n;
    if (hashing) {
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        for (uint32_t i = 0; i < n; i++) out_hash = (out_hash ^ p[i]) * 0x100000001b3ull;
    }
    return n;
}
int mem_close(intptr_t hf) {
    delete reinterpret_cast<input *>(hf);
    return 0;
}
int32_t mem_seek(intptr_t hf, int32_t dist, int origin) {
    input *in = reinterpret_cast<input *>(hf);
    long base = origin == FDI_SEEK_SET ? 0 : origin == FDI_SEEK_CUR ? (long)in->pos : (long)cab_size;
    in->pos = (size_t)(base + dist);
    return (int32_t)in->pos;
}
intptr_t notify(int code, FDINOTIFICATION *) { return code == fdintCOPY_FILE || code == fdintCLOSE_FILE_INFO; }

bool run_once() {
    ERF erf{};
    HFDI h = FDICreate(mem_alloc, mem_free, mem_open, mem_read, mem_write, mem_close, mem_seek, cpu80386, &erf);
    if (!h) return false;
    char name[] = "bench.cab", dir[] = "";
    bool ok = FDICopy(h, name, dir, 0, notify, nullptr, nullptr) != 0;
    FDIDestroy(h);
    return ok;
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
    cab_size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *data = static_cast<uint8_t *>(malloc(cab_size ? cab_size : 1));
    if (!data || fread(data, 1, cab_size, f) != cab_size) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    fclose(f);
    cab = data;

    if (repeats <= 0) {
        if (!run_once()) return 1;
        printf("%llu\n", (unsigned long long)out_bytes);
        return 0;
    }
    hashing = true;
    out_hash = 0xcbf29ce484222325ull;
    if (!run_once()) {
        fprintf(stderr, "%s: FDICopy failed on %s\n", argv[0], argv[1]);
        return 1;
    }
    hashing = false;
    const uint64_t total = out_bytes;
    double best = 0;
    for (int r = 0; r < repeats; r++) {
        double t0 = thread_cpu_seconds();
        run_once();
        double t = thread_cpu_seconds() - t0;
        if (r == 0 || t < best) best = t;
    }
    printf("%llu %016llx %.4f\n", (unsigned long long)total, (unsigned long long)out_hash, best);
    free(data);
    return 0;
}
