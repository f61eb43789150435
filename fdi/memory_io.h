// memory_io.h - the library's callbacks over cabinets held by the caller,
// for the host: the packer's read-back, the unit tests, the fuzz targets
// and the benchmarks. The stub never includes it.
//
// The caller keeps its files (a cabinet, a package, the cabinets of a set)
// and says, by path, which one an open finds; a handle reads and seeks in it
// through its window as the stub does (position.h), so a package is read in
// place. Outputs are the caller's own: its notification hook opens them and
// their writes and closes go to its hooks, and so do allocations. Everything
// travels in one object, the context of the library's callbacks
// (fdi::extract). fdicopy_over runs the same callbacks through FDICopy,
// whose callbacks get no context, for the callers that test or time FDICopy
// itself.
//
// Header only and freestanding like the library (memcpy alone), so that
// every build of the library takes it as it is, the stub's included (the
// i686 fuzz replay, the benchmark of the library as the stub builds it).
#ifndef PELLOR_FDI_MEMORY_IO_H
#define PELLOR_FDI_MEMORY_IO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "extract.h"
#include "fdi.h"
#include "position.h"

namespace fdi {

// A file as an open finds it.
struct memory_file {
    // Its bytes, or null when the caller's read_at hook reads it.
    const uint8_t *bytes = nullptr;
    // Its size, window included: reads of `bytes` stop there and seeks
    // from the end count from it; -1 when not known.
    int64_t size = -1;
    // The bytes before the cabinet (a package's stub).
    uint32_t window = 0;
    // The furthest position in the file a seek may land on, where a reader
    // must stay within less than the library's offsets reach.
    int64_t reach = INT64_MAX;
    // The caller's own, for its hooks.
    const void *tag = nullptr;
};

// What a cabinet handle did, for a caller that traces or counts.
struct memory_event {
    enum kind { open, read, seek, close } what;
    const char *path;        // open: the path asked for
    const memory_file *file; // null when an open found nothing
    int64_t at;              // read: where it read from; seek: where the handle is after it
    uint32_t count;          // read: the bytes read
    int origin;              // seek: as the library gave them
    int32_t distance;
    int32_t result;          // seek: the offset, or -1
};

struct memory_io {
    // The caller's hooks, each handed `user`; all may be left null.
    void *user = nullptr;
    // Null when out of memory (and with no hook: the library fails).
    void *(*alloc)(void *user, uint32_t size) = nullptr;
    void (*release)(void *user, void *block) = nullptr;
    // The file behind `path`, filled in over the defaults above; false when
    // there is none. Without the hook an open finds `file` when `name` is
    // null or equal to the path.
    bool (*find)(void *user, const char *path, memory_file *file) = nullptr;
    // Reads up to `count` bytes of `file` at position `at` (fewer only at
    // its end), for a file without bytes, or a copy of the caller's own.
    uint32_t (*read_at)(void *user, const memory_file &file, int64_t at, void *buf, uint32_t count) = nullptr;
    // An output's data and its close by the library (the caller closes it
    // itself at fdintCLOSE_FILE_INFO); an output is any handle the
    // notification hook returns, which is never one of the cabinets'.
    // Without hooks, writes are taken whole and dropped, and closes succeed.
    uint32_t (*write)(void *user, intptr_t out, const void *buf, uint32_t count) = nullptr;
    int (*close_output)(void *user, intptr_t out) = nullptr;
    // The notifications; without the hook, every file is skipped.
    intptr_t (*notify)(void *user, int code, FDINOTIFICATION *n) = nullptr;
    // Called after each call on a cabinet handle.
    void (*observe)(void *user, const memory_event &e) = nullptr;
    // The library broke the protocol: a cabinet handle read, seeked or
    // closed after its close, a write to one, a read or a seek of an
    // output, too many cabinets open at once. The call then fails.
    void (*misuse)(void *user, const char *what) = nullptr;

    // The one file an open finds without a find hook: by `name`, or by
    // any path when it is null.
    const char *name = nullptr;
    memory_file file;

    memory_io() = default;
    memory_io(const memory_io &) = delete; // the handles point into it
    memory_io &operator=(const memory_io &) = delete;

    // The library's callbacks over this object.
    callbacks table() {
        return callbacks{this, cb_alloc, cb_release, cb_open, cb_read, cb_write, cb_close, cb_seek, cb_notify};
    }

    unsigned open_inputs() const {
        unsigned n = 0;
        for (const input &in : inputs) n += in.live;
        return n;
    }

    // The library holds two cabinets open at once (its listing and its
    // data); a handle is taken anew each time, in turn, so that one used
    // after its close is caught for the next few opens.
    static constexpr unsigned max_inputs = 8;

private:
    struct input {
        memory_file file;
        int64_t pos;
        bool live;
    };
    input inputs[max_inputs] = {};
    unsigned next = 0;

    static memory_io *of(void *ctx) { return static_cast<memory_io *>(ctx); }

    // The open cabinet behind hf, or null when hf is none of ours (an
    // output) or reports a misuse when it is closed.
    input *input_of(intptr_t hf, const char *what) {
        for (input &in : inputs) {
            if (hf != reinterpret_cast<intptr_t>(&in)) continue;
            if (in.live) return &in;
            fail(what);
            return nullptr;
        }
        return nullptr;
    }
    bool ours(intptr_t hf) const {
        for (const input &in : inputs)
            if (hf == reinterpret_cast<intptr_t>(&in)) return true;
        return false;
    }
    void fail(const char *what) {
        if (misuse) misuse(user, what);
    }
    void tell(const memory_event &e) {
        if (observe) observe(user, e);
    }
    static bool same(const char *a, const char *b) {
        while (*a && *a == *b) a++, b++;
        return *a == *b;
    }

    static void *cb_alloc(void *ctx, uint32_t size) {
        return of(ctx)->alloc ? of(ctx)->alloc(of(ctx)->user, size) : nullptr;
    }
    static void cb_release(void *ctx, void *block) {
        if (of(ctx)->release) of(ctx)->release(of(ctx)->user, block);
    }

    static intptr_t cb_open(void *ctx, const char *path) {
        memory_io *io = of(ctx);
        memory_file f;
        bool found;
        if (io->find) {
            found = io->find(io->user, path, &f);
        } else {
            found = !io->name || same(io->name, path);
            f = io->file;
        }
        input *slot = nullptr;
        for (unsigned k = 0; found && !slot && k < max_inputs; k++) {
            input *in = &io->inputs[(io->next + k) % max_inputs];
            if (!in->live) slot = in;
        }
        if (found && !slot) io->fail("more cabinets open at once than the library holds");
        if (slot) {
            *slot = input{f, f.window, true};
            io->next = (unsigned)(slot - io->inputs + 1) % max_inputs;
        }
        io->tell(memory_event{memory_event::open, path, slot ? &slot->file : nullptr, 0, 0, 0, 0, 0});
        return slot ? reinterpret_cast<intptr_t>(slot) : -1;
    }

    static uint32_t cb_read(void *ctx, intptr_t hf, void *buf, uint32_t count) {
        memory_io *io = of(ctx);
        input *in = io->input_of(hf, "read from a closed cabinet");
        if (!in) {
            if (!io->ours(hf)) io->fail("read from an output");
            return 0;
        }
        uint32_t got;
        if (io->read_at) {
            got = io->read_at(io->user, in->file, in->pos, buf, count);
        } else {
            int64_t avail = in->file.bytes && in->pos < in->file.size ? in->file.size - in->pos : 0;
            got = count < avail ? count : (uint32_t)avail;
            if (got) memcpy(buf, in->file.bytes + in->pos, got);
        }
        io->tell(memory_event{memory_event::read, nullptr, &in->file, in->pos, got, 0, 0, 0});
        in->pos += got;
        return got;
    }

    static uint32_t cb_write(void *ctx, intptr_t hf, const void *buf, uint32_t count) {
        memory_io *io = of(ctx);
        if (io->ours(hf)) {
            io->fail("write to a cabinet");
            return 0;
        }
        return io->write ? io->write(io->user, hf, buf, count) : count;
    }

    static int cb_close(void *ctx, intptr_t hf) {
        memory_io *io = of(ctx);
        if (input *in = io->input_of(hf, "a cabinet closed twice")) {
            io->tell(memory_event{memory_event::close, nullptr, &in->file, in->pos, 0, 0, 0, 0});
            in->live = false;
            return 0;
        }
        if (io->ours(hf)) return -1;
        return io->close_output ? io->close_output(io->user, hf) : 0;
    }

    static int32_t cb_seek(void *ctx, intptr_t hf, int32_t distance, int origin) {
        memory_io *io = of(ctx);
        input *in = io->input_of(hf, "seek in a closed cabinet");
        if (!in) {
            if (!io->ours(hf)) io->fail("seek in an output");
            return -1;
        }
        int64_t to;
        int32_t offset = SeekPosition(in->file.window, in->pos, in->file.size, distance, origin, &to);
        if (offset >= 0 && to > in->file.reach) offset = -1;
        if (offset >= 0) in->pos = to;
        io->tell(memory_event{memory_event::seek, nullptr, &in->file, in->pos, 0, origin, distance, offset});
        return offset;
    }

    static intptr_t cb_notify(void *ctx, int code, FDINOTIFICATION *n) {
        memory_io *io = of(ctx);
        return io->notify ? io->notify(io->user, code, n) : 0;
    }
};

// FDICopy over the library's own callbacks, for the callers that test or
// time FDICopy: while one of these lasts, FDICreate's callbacks (which get
// no context) reach `cb` through a global, so one runs at a time. Each
// notification carries &cb as FDICopy's value, which a caller may check.
class fdicopy_over {
public:
    explicit fdicopy_over(const callbacks &cb) { current = &cb; }
    ~fdicopy_over() { current = nullptr; }
    fdicopy_over(const fdicopy_over &) = delete;
    fdicopy_over &operator=(const fdicopy_over &) = delete;

    HFDI create(ERF *erf) const { return FDICreate(alloc, release, open, read, write, close, seek, cpu80386, erf); }
    // FDICopy does not write into the names it is given.
    int copy(HFDI h, const char *cabinet, const char *dir) const {
        return FDICopy(h, const_cast<char *>(cabinet), const_cast<char *>(dir), 0, notify, nullptr,
                       const_cast<callbacks *>(current));
    }
    // FDICreate, FDICopy and FDIDestroy: FDICopy's result, its error
    // record in *erf.
    int run(const char *cabinet, const char *dir, ERF *erf) const {
        HFDI h = create(erf);
        if (!h) return 0;
        int ok = copy(h, cabinet, dir);
        FDIDestroy(h);
        return ok;
    }

private:
    static inline const callbacks *current = nullptr;

    static void *alloc(uint32_t size) { return current->alloc(current->ctx, size); }
    static void release(void *block) { current->release(current->ctx, block); }
    // The library opens cabinets only to read them.
    static intptr_t open(char *path, int oflag, int) {
        return oflag == FDI_OPEN_READ_BINARY ? current->open(current->ctx, path) : -1;
    }
    static uint32_t read(intptr_t hf, void *buf, uint32_t count) { return current->read(current->ctx, hf, buf, count); }
    static uint32_t write(intptr_t hf, void *buf, uint32_t count) {
        return current->write(current->ctx, hf, buf, count);
    }
    static int close(intptr_t hf) { return current->close(current->ctx, hf); }
    static int32_t seek(intptr_t hf, int32_t distance, int origin) {
        return current->seek(current->ctx, hf, distance, origin);
    }
    static intptr_t notify(int code, FDINOTIFICATION *n) { return current->notify(current->ctx, code, n); }
};

} // namespace fdi

#endif
