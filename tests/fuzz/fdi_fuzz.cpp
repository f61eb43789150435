// fdi_fuzz.cpp - FDICreate / FDICopy / FDIDestroy over an in-memory cabinet.
//
// The callbacks (fdi/memory_io.h, with hooks of ours) are stricter than any
// real host: every handle is checked on each use (read and seek only
// cabinets, write only outputs, close each once), every allocation is
// tracked and filled with junk, names must end within 256 bytes, a seek
// from the end aborts at once, and a file reported complete must have
// received exactly its declared size.
//
// Files extracted from stored folders of a lone cabinet must match what
// libmspack extracts for the same entry (where it does).
//
// Each input runs twice. The second run injects one fault picked from a
// hash of the input (an allocation that fails, writes that come up short, a
// notification that aborts or skips files) and checks that the library
// reports exactly the matching error code, releases everything, and that
// files it still extracts have the same contents as in the first run.
#include "fuzz_targets.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "fdi.h"
#include "memory_io.h"
#include "mspack_oracle.h"

const char cab_separator[10] = {'\n', '#', 'n', 'e', 'x', 't', 'c', 'a', 'b', '\n'};

namespace {

// The largest single allocation we allow the library: LZX's biggest window
// (2 MiB) plus a frame and its tables stays well under this.
constexpr uint32_t alloc_limit = 8u << 20;
constexpr intptr_t handle_base = 0x1000;
const char cab_dir[] = "mem/";
const char cab_name[] = "c.cab";

enum fault_kind { fault_none, fault_alloc, fault_write, fault_notify_abort, fault_skip_files, fault_close_zero };

// An output; the cabinets' handles are memory_io's.
struct handle {
    bool live;
    uint64_t written;
    int32_t declared;     // cb of fdintCOPY_FILE
    uint64_t hash;        // FNV-1a of the bytes written
    size_t file;          // index in run::files
};

struct file_result {
    bool closed;          // fdintCLOSE_FILE_INFO seen
    uint64_t hash;
    uint64_t size;
    std::string name;
};

struct run {
    std::vector<const uint8_t *> part_data;
    std::vector<size_t> part_size;
    std::map<std::string, size_t> part_of; // path -> part, on first open

    fault_kind fault = fault_none;
    long fail_alloc_at = -1;
    uint64_t write_budget = ~0ull;
    long notify_abort_at = -1;
    uint64_t skip_mask = 0;
    uint8_t fill = 0xa5;

    std::unordered_map<void *, uint32_t> blocks;
    std::vector<handle> handles;
    std::vector<file_result> files; // in fdintCOPY_FILE order (skipped too)
    long allocs = 0, notifications = 0, copy_files = 0;
    uint64_t total_written = 0;
    bool write_fell_short = false;
    const fdi::callbacks *table = nullptr; // FDICopy's value in every notification
};

run *of(void *user) { return static_cast<run *>(user); }

handle *get_handle(run *r, intptr_t hf) {
    FUZZ_CHECK(hf >= handle_base && (size_t)(hf - handle_base) < r->handles.size(), "unknown handle %ld", (long)hf);
    handle *h = &r->handles[(size_t)(hf - handle_base)];
    FUZZ_CHECK(h->live, "handle %ld used after close", (long)hf);
    return h;
}

void *cb_alloc(void *user, uint32_t cb) {
    run *r = of(user);
    FUZZ_CHECK(cb <= alloc_limit, "allocation of %u bytes", cb);
    if (r->allocs++ == r->fail_alloc_at) return nullptr;
    void *p = malloc(cb ? cb : 1);
    FUZZ_CHECK(p, "out of memory");
    memset(p, r->fill, cb); // no allocation arrives zeroed in the stub either
    r->blocks[p] = cb;
    return p;
}

void cb_free(void *user, void *p) {
    run *r = of(user);
    auto it = r->blocks.find(p);
    FUZZ_CHECK(it != r->blocks.end(), "free of a block not allocated (or freed twice)");
    r->blocks.erase(it);
    free(p);
}

// Each path opens the next part the first time it is asked for.
bool cb_find(void *user, const char *path, fdi::memory_file *f) {
    run *r = of(user);
    FUZZ_CHECK(path && strnlen(path, 1024) < 1024, "open without a sane path");
    std::string p = path;
    auto it = r->part_of.find(p);
    size_t part;
    if (it != r->part_of.end()) {
        part = it->second;
    } else {
        if (r->part_of.size() >= r->part_data.size()) return false;
        part = r->part_of.size();
        r->part_of[p] = part;
    }
    f->bytes = r->part_data[part];
    f->size = (int64_t)r->part_size[part];
    return true;
}

uint32_t cb_write(void *user, intptr_t hf, const void *buf, uint32_t cb) {
    run *r = of(user);
    handle *h = get_handle(r, hf);
    uint32_t take = cb;
    if (take > r->write_budget) {
        take = (uint32_t)r->write_budget;
        r->write_fell_short = true;
    }
    r->write_budget -= take;
    // Every byte handed over is read, so a source outside live memory is
    // caught here even when only part of it is taken.
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t hash = h->hash;
    uint8_t sink = 0;
    for (uint32_t i = 0; i < cb; i++) {
        sink ^= p[i];
        if (i < take) hash = (hash ^ p[i]) * 0x100000001b3ull;
    }
    __asm__ volatile("" : : "r"(sink));
    h->hash = hash;
    h->written += take;
    FUZZ_CHECK(h->written <= (uint64_t)(uint32_t)h->declared, "wrote %llu bytes to a file declared %u",
               (unsigned long long)h->written, (uint32_t)h->declared);
    r->total_written += take;
    return take;
}

int cb_close_output(void *user, intptr_t hf) {
    get_handle(of(user), hf)->live = false;
    return 0;
}

void cb_observe(void *, const fdi::memory_event &e) {
    if (e.what != fdi::memory_event::seek) return;
    FUZZ_CHECK(e.origin != FDI_SEEK_END, "seek from the end (dist %d)", e.distance);
    FUZZ_CHECK(e.origin == FDI_SEEK_SET || e.origin == FDI_SEEK_CUR, "seek origin %d", e.origin);
}

void cb_misuse(void *, const char *what) { FUZZ_CHECK(false, "%s", what); }

void check_name(const char *s, const char *what) {
    FUZZ_CHECK(s, "%s is null", what);
    FUZZ_CHECK(strnlen(s, 256) < 256, "%s is not terminated within 256 bytes", what);
}

intptr_t cb_notify(void *user, int code, FDINOTIFICATION *n) {
    run *r = of(user);
    FUZZ_CHECK(n && n->pv == r->table, "notification without the caller's value");
    FUZZ_CHECK(code >= fdintCABINET_INFO && code <= fdintNEXT_CABINET, "notification code %d", code);
    long k = r->notifications++;
    bool abort_here = k == r->notify_abort_at;
    switch (code) {
    case fdintCABINET_INFO:
    case fdintNEXT_CABINET:
    case fdintPARTIAL_FILE:
        check_name(n->psz1, "psz1");
        check_name(n->psz2, "psz2");
        check_name(n->psz3, "psz3");
        return abort_here ? -1 : 0;
    case fdintCOPY_FILE: {
        check_name(n->psz1, "file name");
        long index = r->copy_files++;
        r->files.push_back(file_result{false, 0xcbf29ce484222325ull, 0, n->psz1});
        if (abort_here) return -1;
        if (index < 64 && (r->skip_mask >> index & 1)) return 0;
        r->handles.push_back(handle{true, 0, n->cb, 0xcbf29ce484222325ull, (size_t)index});
        return handle_base + (intptr_t)r->handles.size() - 1;
    }
    case fdintCLOSE_FILE_INFO: {
        check_name(n->psz1, "file name");
        handle *h = get_handle(r, n->hf);
        FUZZ_CHECK(h->written == (uint64_t)(uint32_t)h->declared, "file closed with %llu of %u bytes",
                   (unsigned long long)h->written, (uint32_t)h->declared);
        file_result &f = r->files[h->file];
        f.closed = true;
        f.hash = h->hash;
        f.size = h->written;
        h->live = false; // the caller closes the file here
        if (abort_here) return -1;
        return r->fault == fault_close_zero && r->notify_abort_at < 0 ? 0 : 1;
    }
    }
    return 0;
}

struct outcome {
    bool created;
    int ok;
    ERF erf;
};

outcome run_once(run &r) {
    fdi::memory_io io;
    io.user = &r;
    io.alloc = cb_alloc;
    io.release = cb_free;
    io.find = cb_find;
    io.write = cb_write;
    io.close_output = cb_close_output;
    io.notify = cb_notify;
    io.observe = cb_observe;
    io.misuse = cb_misuse;
    const fdi::callbacks table = io.table();
    r.table = &table;
    fdi::fdicopy_over over(table);
    outcome o{};
    o.erf.erfOper = -1;
    o.erf.fError = -1;
    HFDI h = over.create(&o.erf);
    if (!h) {
        FUZZ_CHECK(o.erf.fError && o.erf.erfOper == FDIERROR_ALLOC_FAIL, "FDICreate failed with code %d",
                   o.erf.erfOper);
    } else {
        o.created = true;
        FUZZ_CHECK(o.erf.fError == 0 && o.erf.erfOper == 0, "FDICreate left an error record set");
        o.ok = over.copy(h, cab_name, cab_dir);
        FUZZ_CHECK(o.ok == 0 || o.ok == 1, "FDICopy returned %d", o.ok);
        if (o.ok) {
            FUZZ_CHECK(o.erf.fError == 0 && o.erf.erfOper == 0, "FDICopy succeeded with an error recorded");
        } else {
            FUZZ_CHECK(o.erf.fError != 0, "FDICopy failed without fError");
            FUZZ_CHECK(o.erf.erfOper >= 1 && o.erf.erfOper <= 11, "FDICopy failed with code %d", o.erf.erfOper);
        }
        FUZZ_CHECK(io.open_inputs() == 0, "%u cabinet handle(s) left open by FDICopy", io.open_inputs());
        for (size_t i = 0; i < r.handles.size(); i++)
            FUZZ_CHECK(!r.handles[i].live, "output handle %ld left open by FDICopy", (long)(handle_base + i));
        FUZZ_CHECK(FDIDestroy(h) == 1, "FDIDestroy failed");
    }
    FUZZ_CHECK(r.blocks.empty(), "%zu allocation(s) not released", r.blocks.size());
    if (o.ok) {
        for (size_t i = 0; i < r.files.size(); i++) {
            bool skipped = i < 64 && (r.skip_mask >> i & 1);
            FUZZ_CHECK(r.files[i].closed || skipped, "FDICopy succeeded but file %zu was not completed", i);
        }
    }
    r.table = nullptr;
    return o;
}

uint64_t hash_input(const uint8_t *p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

void split_parts(const uint8_t *data, size_t size, run &r) {
    size_t start = 0;
    for (size_t i = 0; i + sizeof cab_separator <= size;) {
        if (memcmp(data + i, cab_separator, sizeof cab_separator) == 0) {
            r.part_data.push_back(data + start);
            r.part_size.push_back(i - start);
            i += sizeof cab_separator;
            start = i;
        } else {
            i++;
        }
    }
    r.part_data.push_back(data + start);
    r.part_size.push_back(size - start);
}

// Compares the files FDICopy completed with libmspack's extraction of the
// same entries (same name and size). Entries sharing both are compared as
// a set: FDICopy extracts by folder and offset, libmspack in list order.
// Only stored folders:
// libmspack reads the other methods as 32 KiB frames whatever the block
// sizes, and ignores bytes a frame leaves unused differently from us, so it
// would part from correct output there; the decoder targets check those
// methods block by block instead (against zlib and libmspack).
void compare_with_mspack(const uint8_t *data, size_t size, const run &r) {
    bool any = false;
    for (const file_result &f : r.files) any |= f.closed;
    // Only a lone cabinet: flags (offset 30) without a previous or next one.
    if (!any || r.part_data.size() != 1 || size < 36 || (data[30] & 3)) return;
    blob cab(data, data + size);
    std::vector<mspack_file_result> theirs;
    if (!mspack_extract_all(cab, 1u << 0 /* stored */, theirs)) return;
    std::map<std::pair<std::string, uint64_t>, std::vector<const file_result *>> ours_by_key;
    std::map<std::pair<std::string, uint64_t>, std::vector<const mspack_file_result *>> theirs_by_key;
    for (const file_result &f : r.files)
        if (f.closed) ours_by_key[{f.name, f.size}].push_back(&f);
    for (const mspack_file_result &f : theirs) theirs_by_key[{f.name, f.size}].push_back(&f);
    size_t compared = 0;
    for (auto &kv : ours_by_key) {
        auto it = theirs_by_key.find(kv.first);
        if (it == theirs_by_key.end() || it->second.size() != kv.second.size()) continue;
        std::vector<uint64_t> ours_hashes, theirs_hashes;
        bool all_ok = true;
        for (size_t i = 0; i < kv.second.size(); i++) {
            ours_hashes.push_back(kv.second[i]->hash);
            theirs_hashes.push_back(it->second[i]->hash);
            all_ok &= it->second[i]->ok;
        }
        if (!all_ok) continue;
        std::sort(ours_hashes.begin(), ours_hashes.end());
        std::sort(theirs_hashes.begin(), theirs_hashes.end());
        const mspack_file_result *t = it->second[0];
        FUZZ_CHECK(ours_hashes == theirs_hashes, "file %s (%llu bytes, offset %u, method %d) differs from libmspack's",
                   kv.first.first.c_str(), (unsigned long long)kv.first.second, t->offset, t->method);
        compared += ours_hashes.size();
    }
    if (getenv("FDI_FUZZ_VERBOSE")) fprintf(stderr, "libmspack gives the same bytes for %zu file(s)\n", compared);
}

} // namespace

int fuzz_cabinet(const uint8_t *data, size_t size) {
    // The first run: no faults.
    run first;
    split_parts(data, size, first);
    uint64_t h = hash_input(data, size);
    first.fill = (uint8_t)(h >> 56);
    outcome a = run_once(first);
    compare_with_mspack(data, size, first);
    static const bool verbose = getenv("FDI_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        fprintf(stderr, "%zu part(s): FDICopy %s, code %d, %ld file(s), %llu bytes written\n", first.part_data.size(),
                a.ok ? "succeeded" : "failed", a.erf.erfOper, first.copy_files,
                (unsigned long long)first.total_written);

    // The second run: one fault, chosen so that it lands on something the
    // first run really did.
    run second;
    split_parts(data, size, second);
    second.fill = (uint8_t)~first.fill;
    uint64_t pick = h >> 8;
    switch (pick % 5) {
    case 0:
        second.fault = fault_alloc;
        second.fail_alloc_at = (long)((pick >> 8) % (uint64_t)first.allocs);
        break;
    case 1:
        if (first.total_written == 0) return 0;
        second.fault = fault_write;
        second.write_budget = (pick >> 8) % first.total_written;
        break;
    case 2:
        if (first.notifications == 0) return 0;
        second.fault = fault_notify_abort;
        second.notify_abort_at = (long)((pick >> 8) % (uint64_t)first.notifications);
        break;
    case 3:
        if (first.copy_files == 0) return 0;
        second.fault = fault_skip_files;
        second.skip_mask = pick >> 8;
        break;
    case 4:
        if (!a.ok || first.copy_files == 0) return 0;
        second.fault = fault_close_zero;
        break;
    }
    outcome b = run_once(second);

    switch (second.fault) {
    case fault_alloc:
        FUZZ_CHECK(!b.ok && b.erf.erfOper == FDIERROR_ALLOC_FAIL,
                   "allocation %ld failed but the result was %d, code %d", second.fail_alloc_at, b.ok,
                   b.erf.erfOper);
        break;
    case fault_write:
        FUZZ_CHECK(second.write_fell_short, "the write budget was never reached");
        FUZZ_CHECK(!b.ok && b.erf.erfOper == FDIERROR_TARGET_FILE, "a short write gave result %d, code %d", b.ok,
                   b.erf.erfOper);
        break;
    case fault_notify_abort:
        FUZZ_CHECK(!b.ok && b.erf.erfOper == FDIERROR_USER_ABORT,
                   "notification %ld returned -1 but the result was %d, code %d", second.notify_abort_at, b.ok,
                   b.erf.erfOper);
        break;
    case fault_close_zero:
        FUZZ_CHECK(!b.ok && b.erf.erfOper == FDIERROR_TARGET_FILE,
                   "fdintCLOSE_FILE_INFO returned 0 but the result was %d, code %d", b.ok, b.erf.erfOper);
        break;
    case fault_skip_files:
        // Skipping files changes which blocks are decoded, never what the
        // files that are extracted contain.
        if (a.ok) FUZZ_CHECK(b.ok, "skipping files turned success into code %d", b.erf.erfOper);
        for (size_t i = 0; i < second.files.size() && i < first.files.size(); i++) {
            if (second.files[i].closed && first.files[i].closed)
                FUZZ_CHECK(second.files[i].hash == first.files[i].hash,
                           "file %zu differs when earlier files are skipped", i);
        }
        break;
    case fault_none:
        break;
    }
    return 0;
}

#ifndef FDI_FUZZ_TARGET
#define FDI_FUZZ_TARGET fuzz_cabinet
#endif

#ifndef FDI_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return FDI_FUZZ_TARGET(data, size); }
#endif
