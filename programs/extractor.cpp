// extractor.cpp - see extractor.h.
#include "extractor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <new>

#include "cab_format.h"
#include "cabnames.h"
#include "extract.h"
#include "posix_io.h"
#include "safename.h"
#include "stub_image.h"

namespace extractor {
namespace {

// ---------------------------------------------------------------------------
// Outputs
// ---------------------------------------------------------------------------

// A file the library opened: extracted into `fd`, tested (nothing kept) or
// piped. Its handle for the library is its slot, shifted, with the low bit
// set: the library's own handles, the cabinets', are addresses and even, so
// the close callback tells the two apart, and a handle is checked against
// the slots before it is used.
struct output {
    std::string name; // as stored, in UTF-8
    std::string path; // extract: the file created
    int fd = -1;
    uint32_t size = 0;
    uint64_t written = 0; // handed over by the library
    int error = 0;        // the first write's errno
    uint32_t slot = 0;
    bool with_library = false; // the library may still write it
    size_t partial_at = 0;     // extract: its place in the signal handler's list
    bool partial = false;      // and whether it is there

    // Extraction: the write buffer (one of the job's), and its fill; an
    // output without one writes straight through.
    uint8_t *buf = nullptr;
    size_t buf_len = 0;
    bool no_buffer = false; // the budget was spent when it first wrote

    // -p: the data held for its turn, in memory and then in the temporary
    // file (extents in order, after the memory part).
    std::vector<uint8_t> held;
    std::vector<std::pair<uint64_t, uint64_t>> spilled; // (offset, length)
    bool spilling = false;
    bool streaming = false; // its turn: written as it comes
    bool hold_failed = false;
    // -p: what the library said when it let go of it, told at its turn.
    bool lost = false;
    cause lost_cause = cause::damaged;
    int lost_fdie = 0;
};

// ---------------------------------------------------------------------------
// The files being extracted, for the signal handler
// ---------------------------------------------------------------------------
//
// The tool's one mutable global: a handler cannot be handed the job, so the
// partial files' paths live here. The list changes only between
// begin_change() and end_change(); a signal that comes meanwhile is put off
// (the handler notes it and returns) and handled at end_change(), so the
// handler never walks a list half changed. The compiler may not move the
// list's stores across the fences; there is one thread.
struct partial_entry {
    const char *path;
    output *owner;
};
struct partial_list {
    partial_entry *items = nullptr;
    size_t count = 0, cap = 0;
    volatile sig_atomic_t changing = 0;
    volatile sig_atomic_t pending = 0;
} partials;

void remove_partials_and_die(int sig) {
    for (size_t i = 0; i < partials.count; i++) ::unlink(partials.items[i].path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_signal(int sig) {
    if (partials.changing) {
        partials.pending = sig;
        return;
    }
    remove_partials_and_die(sig);
}

void begin_change() {
    partials.changing = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_change() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    partials.changing = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (int sig = partials.pending) remove_partials_and_die(sig);
}

bool partial_add(output *o) {
    if (partials.count == partials.cap) {
        size_t cap = partials.cap ? 2 * partials.cap : 16;
        auto *bigger = static_cast<partial_entry *>(malloc(cap * sizeof(partial_entry)));
        if (!bigger) return false;
        if (partials.count) memcpy(bigger, partials.items, partials.count * sizeof(partial_entry));
        begin_change();
        partial_entry *old = partials.items;
        partials.items = bigger;
        partials.cap = cap;
        end_change();
        free(old);
    }
    begin_change();
    partials.items[partials.count] = partial_entry{o->path.c_str(), o};
    o->partial_at = partials.count++;
    o->partial = true;
    end_change();
    return true;
}

void partial_remove(output *o) {
    if (!o->partial) return;
    begin_change();
    size_t at = o->partial_at, last = --partials.count;
    if (at != last) {
        partials.items[at] = partials.items[last];
        partials.items[at].owner->partial_at = at;
    }
    end_change();
    o->partial = false;
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Writes all of p[0, n) to fd; false with errno on a failure.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t *p, size_t n, uint64_t at) {
    while (n) {
        ssize_t w = ::pwrite(fd, p, n, (off_t)at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        at += (uint64_t)w;
        n -= (size_t)w;
    }
    return true;
}

// Names equal but for the case of ASCII letters, as Windows finds files.
bool same_but_case(const char *a, const char *b) {
    for (;; a++, b++) {
        unsigned x = (unsigned char)*a, y = (unsigned char)*b;
        if (x - 'A' < 26u) x += 'a' - 'A';
        if (y - 'A' < 26u) y += 'a' - 'A';
        if (x != y) return false;
        if (x == 0) return true;
    }
}

bool cabinet_error(int fdie) {
    return fdie == FDIERROR_CABINET_NOT_FOUND || fdie == FDIERROR_NOT_A_CABINET ||
           fdie == FDIERROR_UNKNOWN_CABINET_VERSION || fdie == FDIERROR_WRONG_CABINET ||
           fdie == FDIERROR_RESERVE_MISMATCH;
}

struct tm dos_fields(uint16_t date, uint16_t time) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    tm.tm_isdst = -1;
    return tm;
}

// ---------------------------------------------------------------------------
// The job: one run's whole state, the library's context
// ---------------------------------------------------------------------------

class job {
  public:
    job(const settings &s, listener &l) : set_(s), ear_(l) {}
    ~job();
    outcome run(const std::string &cabinet);

    // The callbacks' bodies.
    intptr_t open_cabinet(const char *path);
    uint32_t write(intptr_t hf, const void *buf, uint32_t count);
    int close(intptr_t hf);
    intptr_t notify(int code, FDINOTIFICATION *n);
    uint32_t window() const { return set_.window; }
    void out_of_memory() { oom_ = true; }

  private:
    intptr_t copy_file(FDINOTIFICATION *n);
    int close_file(FDINOTIFICATION *n);
    void lost_file(FDINOTIFICATION *n);
    void partial_file(FDINOTIFICATION *n);
    void cabinet_info(FDINOTIFICATION *n);

    bool wanted(const std::string &name) const;
    output *new_output(const std::string &name, uint32_t size);
    void recycle(output *o);
    output *output_of(intptr_t hf) const;
    intptr_t handle_of(const output *o) const { return (intptr_t)(((uintptr_t)o->slot << 1) | 1); }
    void release_slot(output *o);

    void buffered_write(output *o, const uint8_t *p, size_t n);
    void flush(output *o);
    void give_back_buffer(output *o);
    void fail(output *o, cause why, int err, int fdie);
    void finish_extracted(output *o, uint16_t date, uint16_t time);
    void let_go(output *o, cause why, int fdie);

    void pipe_write(output *o, const uint8_t *p, size_t n);
    void hold(output *o, const uint8_t *p, size_t n);
    void start_turn(output *o);
    void advance_pipe();
    void settle_piped(output *o);

    void apply_date(int fd, uint16_t date, uint16_t time);
    time_t local_time(uint16_t date, uint16_t time);

    next_cabinet next_info(int fdie) const;
    void note_cut_short();
    void end_with(int code);

    const settings &set_;
    listener &ear_;
    outcome result_;

    std::string first_path_; // the cabinet given, as the library opens it
    std::string dir_;        // its folder, ending in '/', or empty

    // Cabinets opened (by the path opened): their sizes, and whether one
    // was found cut short already.
    std::map<std::string, std::pair<uint64_t, bool>> cabinets_;
    // The set as fdintCABINET_INFO describes it: the cabinet described
    // last (the furthest reached) and the next one it names.
    bool seen_info_ = false;
    uint16_t info_index_ = 0;
    std::string current_cab_, next_name_;
    // The last cabinet that could not be opened: the name asked for, why,
    // and whether names equal but for case made it ambiguous.
    std::string failed_name_;
    int failed_errno_ = 0;
    bool failed_ambiguous_ = false;
    std::string last_opened_name_; // the last name opened after the last fdintCABINET_INFO
    std::string last_announced_;
    // The library is naming the files of a folder lost at damage: those it
    // had opened first, then those after them. A file lost with no output
    // and outside such a run was lost for its entry alone.
    bool folder_loss_ = false;
    bool stopping_ = false; // ending: a notification answered -1, or the library returned
    bool oom_ = false;

    // Outputs: the slots the library's handles name, and spare objects.
    std::vector<output *> slots_;
    std::vector<uint32_t> free_slots_;
    std::vector<std::unique_ptr<output>> owned_;
    std::vector<output *> spare_;
    // Write buffers: made as outputs need them, up to the budget, and
    // passed on when an output closes.
    std::vector<uint8_t *> buffers_;
    size_t buffers_made_ = 0;

    // -p: the outputs in the order the library opened them, until written.
    std::deque<output *> pipe_queue_;
    size_t held_memory_ = 0;
    int spill_fd_ = -1;
    uint64_t spill_end_ = 0;
    std::vector<uint8_t> copy_buf_;

    // Dates: the previous file's fields, and whether mktime() converted it.
    struct tm prev_tm_ = {};
    bool have_prev_ = false;
    bool prev_by_mktime_ = false;
};

job *self(void *ctx) { return static_cast<job *>(ctx); }

void *cb_alloc(void *, uint32_t size) { return posix_io::alloc(size); }
void cb_release(void *, void *block) { posix_io::release(block); }
intptr_t cb_open(void *ctx, const char *path) {
    try {
        return self(ctx)->open_cabinet(path);
    } catch (const std::bad_alloc &) {
        self(ctx)->out_of_memory();
        errno = ENOMEM;
        return -1;
    }
}
uint32_t cb_read(void *, intptr_t hf, void *buf, uint32_t count) { return posix_io::read(hf, buf, count); }
uint32_t cb_write(void *ctx, intptr_t hf, const void *buf, uint32_t count) {
    try {
        return self(ctx)->write(hf, buf, count);
    } catch (const std::bad_alloc &) {
        self(ctx)->out_of_memory();
        return 0;
    }
}
int cb_close(void *ctx, intptr_t hf) { return self(ctx)->close(hf); }
int32_t cb_seek(void *ctx, intptr_t hf, int32_t distance, int origin) {
    return posix_io::seek(hf, distance, origin, self(ctx)->window());
}
intptr_t cb_notify(void *ctx, int code, FDINOTIFICATION *n) {
    try {
        return self(ctx)->notify(code, n);
    } catch (const std::bad_alloc &) {
        self(ctx)->out_of_memory();
        return -1;
    }
}

job::~job() {
    for (uint8_t *b : buffers_) posix_io::release(b);
    if (spill_fd_ >= 0) ::close(spill_fd_);
}

bool job::wanted(const std::string &utf8) const {
    if (set_.filters.empty()) return true;
    std::string name = utf8;
    for (char &c : name)
        if (c == '\\') c = '/';
    for (const std::string &f : set_.filters)
        if (fnmatch(f.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
}

output *job::new_output(const std::string &name, uint32_t size) {
    output *o;
    if (!spare_.empty()) {
        o = spare_.back();
        spare_.pop_back();
    } else {
        owned_.emplace_back(new output);
        o = owned_.back().get();
    }
    o->name = name;
    o->path.clear();
    o->fd = -1;
    o->size = size;
    o->written = 0;
    o->error = 0;
    o->with_library = true;
    o->partial = false;
    o->buf = nullptr;
    o->buf_len = 0;
    o->no_buffer = false;
    o->held.clear();
    o->spilled.clear();
    o->spilling = o->streaming = o->hold_failed = o->lost = false;
    if (!free_slots_.empty()) {
        o->slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[o->slot] = o;
    } else {
        o->slot = (uint32_t)slots_.size();
        slots_.push_back(o);
    }
    return o;
}

void job::release_slot(output *o) {
    if (!o->with_library) return;
    o->with_library = false;
    slots_[o->slot] = nullptr;
    free_slots_.push_back(o->slot);
}

void job::recycle(output *o) {
    release_slot(o);
    give_back_buffer(o);
    std::vector<uint8_t>().swap(o->held);
    spare_.push_back(o);
}

output *job::output_of(intptr_t hf) const {
    if (hf <= 0 || !(hf & 1)) return nullptr;
    uintptr_t slot = (uintptr_t)hf >> 1;
    return slot < slots_.size() ? slots_[slot] : nullptr;
}

// ---------------------------------------------------------------------------
// Cabinets
// ---------------------------------------------------------------------------

// A cabinet of the set is looked for under its stored name, and when that
// is missing, under the one name of its folder equal to it but for ASCII
// case, as Windows would open it. The cabinet given is taken as given.
intptr_t job::open_cabinet(const char *path) {
    std::string opened = path;
    intptr_t h = posix_io::open(path, set_.window);
    int e = errno;
    size_t slash = opened.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : opened.substr(0, slash + 1);
    const std::string name = opened.substr(folder.size());
    bool ambiguous = false;
    if (h == -1 && e == ENOENT && opened != first_path_) {
        if (DIR *d = opendir(folder.empty() ? "." : folder.c_str())) {
            std::string match;
            int matches = 0;
            while (struct dirent *de = readdir(d)) {
                if (same_but_case(de->d_name, name.c_str())) {
                    match = de->d_name;
                    matches++;
                }
            }
            closedir(d);
            if (matches == 1) {
                opened = folder + match;
                h = posix_io::open(opened.c_str(), set_.window);
                e = errno;
            } else if (matches > 1) {
                ambiguous = true;
            }
        }
    }
    if (h == -1) {
        failed_name_ = name;
        failed_errno_ = e;
        failed_ambiguous_ = ambiguous;
        errno = e;
        return -1;
    }
    auto at = cabinets_.find(opened);
    if (at == cabinets_.end()) cabinets_.emplace(opened, std::make_pair(posix_io::size(h), false));
    last_opened_name_ = name;
    return h;
}

// The first fdintCABINET_INFO describes the cabinet given, each later one
// a cabinet entered; the furthest is the one whose next cabinet is looked
// for next.
void job::cabinet_info(FDINOTIFICATION *n) {
    if (seen_info_ && n->iCabinet <= info_index_) return; // one met before
    if (seen_info_) current_cab_ = dir_ + next_name_;
    seen_info_ = true;
    info_index_ = n->iCabinet;
    next_name_ = n->psz1 ? n->psz1 : "";
    last_opened_name_.clear();
}

// What is known of the next cabinet after the furthest one reached.
next_cabinet job::next_info(int fdie) const {
    next_cabinet c;
    c.name = next_name_;
    c.after = current_cab_;
    c.fdie = fdie;
    c.refused = !next_name_.empty() && CheckPlainFileName(next_name_.c_str()) != 0;
    if (!c.refused && fdie == FDIERROR_CABINET_NOT_FOUND && failed_name_ == next_name_) {
        c.open_errno = failed_errno_;
        c.ambiguous = failed_ambiguous_;
    }
    return c;
}

// Each cabinet opened that is shorter than its header says, once.
void job::note_cut_short() {
    for (auto &c : cabinets_) {
        if (c.second.second) continue;
        int fd = ::open(c.first.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t b[4];
        bool got = fd >= 0 && pread(fd, b, 4, (off_t)set_.window + cabfmt::hdr_cabinet_size) == 4;
        if (fd >= 0) ::close(fd);
        if (!got) continue;
        uint64_t want = cabfmt::load_le32(b);
        uint64_t have = c.second.first > set_.window ? c.second.first - set_.window : 0;
        if (have < want) {
            c.second.second = true;
            ear_.cut_short(c.first, want, have);
        }
    }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

uint32_t job::write(intptr_t hf, const void *buf, uint32_t count) {
    folder_loss_ = false;
    output *o = output_of(hf);
    if (!o) return 0; // not a handle of ours: the library is told so
    o->written += count;
    if (o->error) return count; // kept with the file, which fails when the library is done with it
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    switch (set_.run_mode) {
    case mode::extract: buffered_write(o, p, count); break;
    case mode::pipe: pipe_write(o, p, count); break;
    default: break;
    }
    return count;
}

// An extracted file's data is gathered in its buffer and written
// buffer_size bytes at a time, a small file's in one write: each write is a
// system call and the file system's work of a call, which cost more than
// the copy into the buffer.
void job::buffered_write(output *o, const uint8_t *p, size_t n) {
    if (!o->buf && !o->no_buffer) {
        if (!buffers_.empty()) {
            o->buf = buffers_.back();
            buffers_.pop_back();
        } else if ((buffers_made_ + 1) * buffer_size <= set_.buffer_budget &&
                   (o->buf = static_cast<uint8_t *>(posix_io::alloc(buffer_size)))) {
            buffers_made_++;
        } else {
            o->no_buffer = true;
        }
    }
    if (!o->buf) {
        if (!write_all(o->fd, p, n)) o->error = errno;
        return;
    }
    if (o->buf_len + n > buffer_size) flush(o);
    if (o->error) return;
    if (n >= buffer_size) {
        if (!write_all(o->fd, p, n)) o->error = errno;
    } else {
        memcpy(o->buf + o->buf_len, p, n);
        o->buf_len += n;
    }
}

void job::flush(output *o) {
    if (o->buf_len && o->fd >= 0 && !o->error && !write_all(o->fd, o->buf, o->buf_len)) o->error = errno;
    o->buf_len = 0;
}

void job::give_back_buffer(output *o) {
    if (o->buf) {
        // Kept in the job's list for the next file (released at the end).
        buffers_.push_back(o->buf);
        o->buf = nullptr;
    }
    o->buf_len = 0;
}

// A file that did not come out: an extracted one is closed and removed,
// then named with the cause.
void job::fail(output *o, cause why, int err, int fdie) {
    failure f;
    f.name = o->name;
    f.why = stopping_ && why == cause::damaged ? cause::stopped : why;
    f.err = err;
    f.fdie = fdie;
    f.written = o->written;
    f.size = o->size;
    if (why == cause::damaged && cabinet_error(fdie)) f.next = next_info(fdie);
    if (set_.run_mode == mode::extract) {
        o->buf_len = 0;
        if (o->fd >= 0) ::close(o->fd);
        o->fd = -1;
        f.path = o->path;
        if (::unlink(o->path.c_str()) != 0 && errno != ENOENT) f.remove_errno = errno;
        partial_remove(o);
    }
    if (why == cause::damaged && fdie == FDIERROR_CORRUPT_CABINET) note_cut_short();
    result_.files_failed++;
    ear_.failed(f);
}

// The library is done with an extracted file: it is written out, dated and
// closed, and kept only if it came whole.
void job::finish_extracted(output *o, uint16_t date, uint16_t time) {
    flush(o);
    give_back_buffer(o);
    if (!o->error) apply_date(o->fd, date, time);
    if (::close(o->fd) != 0 && !o->error) o->error = errno;
    o->fd = -1;
    if (o->error) {
        fail(o, cause::write, o->error, 0);
    } else if (o->written != o->size) {
        fail(o, cause::short_data, 0, 0);
    } else {
        partial_remove(o);
        result_.files_ok++;
        result_.bytes_ok += o->size;
    }
}

// The library lets go of an output it will not finish (lost at damage,
// dropped, or the run ended).
void job::let_go(output *o, cause why, int fdie) {
    release_slot(o);
    if (set_.run_mode == mode::pipe) {
        o->lost = true;
        o->lost_cause = stopping_ && why == cause::damaged ? cause::stopped : why;
        o->lost_fdie = fdie;
        advance_pipe();
        return;
    }
    fail(o, why, 0, fdie);
    recycle(o);
}

// ---------------------------------------------------------------------------
// -p: whole files, in the order the library opens them
// ---------------------------------------------------------------------------

void job::pipe_write(output *o, const uint8_t *p, size_t n) {
    if (o->streaming) {
        if (!write_all(set_.pipe_fd, p, n)) o->error = errno;
        return;
    }
    hold(o, p, n);
}

// Keeps data of a file that is not yet its turn: in memory while the bound
// allows, then in the temporary file (unlinked at once, so nothing is left
// behind), where a file that has begun stays.
void job::hold(output *o, const uint8_t *p, size_t n) {
    if (o->hold_failed) return;
    if (!o->spilling && held_memory_ + n <= set_.pipe_memory) {
        try {
            o->held.insert(o->held.end(), p, p + n);
            held_memory_ += n;
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    o->spilling = true;
    if (spill_fd_ < 0) {
        const char *env = getenv("TMPDIR");
        std::string dir = !set_.temp_dir.empty() ? set_.temp_dir : env && *env ? env : "/tmp";
        spill_fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_fd_ < 0) {
            std::string path = dir + "/.pellor-extract-XXXXXX";
            spill_fd_ = mkostemp(&path[0], O_CLOEXEC);
            if (spill_fd_ >= 0) ::unlink(path.c_str());
        }
        if (spill_fd_ < 0) {
            o->error = errno;
            o->hold_failed = true;
            return;
        }
    }
    if (!pwrite_all(spill_fd_, p, n, spill_end_)) {
        o->error = errno;
        o->hold_failed = true;
        return;
    }
    if (!o->spilled.empty() && o->spilled.back().first + o->spilled.back().second == spill_end_)
        o->spilled.back().second += n;
    else
        o->spilled.emplace_back(spill_end_, n);
    spill_end_ += n;
}

// A file's turn: what was held goes to the pipe, and the rest as it comes.
void job::start_turn(output *o) {
    o->streaming = true;
    if (!o->held.empty() && !o->error && !write_all(set_.pipe_fd, o->held.data(), o->held.size())) o->error = errno;
    held_memory_ -= o->held.size();
    std::vector<uint8_t>().swap(o->held);
    for (const auto &e : o->spilled) {
        if (copy_buf_.size() < buffer_size) copy_buf_.resize(buffer_size);
        for (uint64_t at = e.first, left = e.second; left && !o->error;) {
            size_t take = left < copy_buf_.size() ? (size_t)left : copy_buf_.size();
            ssize_t r = pread(spill_fd_, copy_buf_.data(), take, (off_t)at);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                o->error = r < 0 ? errno : EIO;
                break;
            }
            if (!write_all(set_.pipe_fd, copy_buf_.data(), (size_t)r)) o->error = errno;
            at += (uint64_t)r;
            left -= (uint64_t)r;
        }
    }
    o->spilled.clear();
}

// Writes out the files whose turn has come: the first in the queue, and
// each after it once the ones before are done.
void job::advance_pipe() {
    while (!pipe_queue_.empty()) {
        output *o = pipe_queue_.front();
        if (!o->streaming) start_turn(o);
        if (o->with_library) break;
        pipe_queue_.pop_front();
        settle_piped(o);
    }
}

// A piped file is told once it is written out, so that its message follows
// its data.
void job::settle_piped(output *o) {
    if (o->lost) {
        fail(o, o->lost_cause, 0, o->lost_fdie);
    } else if (o->error) {
        fail(o, o->hold_failed ? cause::hold : cause::write, o->error, 0);
    } else if (o->written != o->size) {
        fail(o, cause::short_data, 0, 0);
    } else {
        result_.files_ok++;
        result_.bytes_ok += o->size;
    }
    recycle(o);
}

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------

// The time_t of a stored local date and time, as mktime() with tm_isdst -1
// gives it. mktime() looks the zone up again on every call (with TZ unset,
// a stat of /etc/localtime: about 2 us a file), so a time with one reading
// is found with localtime_r(), which loads the zone once: the offset in
// force at a first guess, then at the corrected time. A time within two
// days of a change of offset goes to mktime() itself: one that a change
// skips or repeats has no single reading, and glibc's mktime() starts its
// search from the offset of the conversion before it, so that its answer
// depends on that conversion (after a summer date the repeated hour is
// taken as summer time, after a winter date as winter time). So mktime() is
// first given the previous file's date, unless it converted that one
// itself, and answers exactly as it would in a tool that called it for
// every file.
time_t job::local_time(uint16_t date, uint16_t time) {
    const struct tm local = dos_fields(date, time);
    struct tm tm = local;
    const time_t as_utc = timegm(&tm);
    if (as_utc == (time_t)-1) return as_utc;
    time_t t = as_utc;
    struct tm lt;
    for (int round = 0; round < 2; round++) {
        if (!localtime_r(&t, &lt)) return (time_t)-1;
        t = as_utc - lt.tm_gmtoff;
    }
    const long off = localtime_r(&t, &lt) ? lt.tm_gmtoff : 0;
    bool single = t + off == as_utc;
    for (time_t probe : {t - 2 * 86400, t + 2 * 86400})
        single = single && localtime_r(&probe, &lt) && lt.tm_gmtoff == off;
    if (!single) {
        if (have_prev_ && !prev_by_mktime_) {
            struct tm prev = prev_tm_;
            mktime(&prev);
        }
        tm = local;
        t = mktime(&tm);
    }
    prev_tm_ = local;
    have_prev_ = true;
    prev_by_mktime_ = !single;
    return t;
}

void job::apply_date(int fd, uint16_t date, uint16_t time) {
    if (((date >> 5) & 0x0f) == 0) return; // month 0: no date
    time_t t = local_time(date, time);
    if (t == (time_t)-1) return;
    struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
    futimens(fd, ts);
}

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

intptr_t job::notify(int code, FDINOTIFICATION *n) {
    if (code != fdi::notify_lost_file) folder_loss_ = false;
    switch (code) {
    case fdintCABINET_INFO: cabinet_info(n); return 0;
    case fdintCOPY_FILE: return copy_file(n);
    case fdintCLOSE_FILE_INFO: return close_file(n);
    case fdintPARTIAL_FILE: partial_file(n); return 0;
    case fdintNEXT_CABINET:
        // The data so far is on the disk while the next cabinet is looked
        // for (which may take a while: a pipe, a slow disk).
        if (set_.run_mode == mode::extract) {
            for (output *o : slots_)
                if (o) flush(o);
            ear_.continued_in(n->psz1 ? n->psz1 : "");
        }
        return 0;
    case fdi::notify_lost_file: lost_file(n); return 0;
    }
    return 0;
}

intptr_t job::copy_file(FDINOTIFICATION *n) {
    std::string name = StoredNameToUtf8(n->psz1, n->attribs);
    last_announced_ = name;
    if (!wanted(name)) return 0;
    const uint32_t size = (uint32_t)n->cb;
    if (set_.run_mode == mode::list) {
        ear_.listed(name, size, n->date, n->time);
        result_.listed_files++;
        result_.listed_bytes += size;
        return 0; // nothing is decoded
    }
    unsigned why = CheckPlainFileName(name.c_str(), (n->attribs & cabfmt::attr_name_is_utf8) ? NAME_AS_UTF8
                                                                                             : NAME_FROM_CODE_PAGE);
    if (why) {
        result_.end = ending::refused_name;
        result_.name = name;
        result_.name_error = why;
        stopping_ = true;
        return -1;
    }
    output *o = new_output(name, size);
    switch (set_.run_mode) {
    case mode::extract:
        o->path = set_.out_dir + "/" + name;
        o->fd = ::open(o->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (o->fd < 0) {
            int e = errno;
            recycle(o);
            if (e == EEXIST) {
                result_.end = ending::exists;
                result_.path = set_.out_dir + "/" + name;
                stopping_ = true;
                return -1;
            }
            failure f;
            f.name = name;
            f.why = cause::create;
            f.err = e;
            f.size = size;
            f.path = set_.out_dir + "/" + name;
            result_.files_failed++;
            ear_.failed(f);
            return 0;
        }
        if (!partial_add(o)) {
            fail(o, cause::create, ENOMEM, 0);
            recycle(o);
            return 0;
        }
        ear_.creating(name, size);
        break;
    case mode::pipe:
        o->streaming = pipe_queue_.empty();
        pipe_queue_.push_back(o);
        break;
    default: break;
    }
    return handle_of(o);
}

// The library has handed over all of a file's data. A failure is told
// here; the answer is always "go on" (the library would end at a 0).
int job::close_file(FDINOTIFICATION *n) {
    output *o = output_of(n->hf);
    if (!o) return 1;
    release_slot(o);
    switch (set_.run_mode) {
    case mode::extract:
        finish_extracted(o, n->date, n->time);
        recycle(o);
        break;
    case mode::pipe: advance_pipe(); break;
    default:
        if (o->written != o->size) {
            fail(o, cause::short_data, 0, 0);
        } else {
            result_.files_ok++;
            result_.bytes_ok += o->size;
            ear_.intact(o->name, o->size);
        }
        recycle(o);
    }
    return 1;
}

// A file the library will not finish: the output it had, or one never
// opened (its folder was lost before its start).
void job::lost_file(FDINOTIFICATION *n) {
    if (n->hf) folder_loss_ = true;
    if (output *o = output_of(n->hf)) {
        let_go(o, cause::damaged, n->fdie);
        return;
    }
    std::string name = StoredNameToUtf8(n->psz1, n->attribs);
    if (!wanted(name)) return;
    failure f;
    f.name = name;
    f.why = stopping_ ? cause::stopped : cause::damaged;
    f.fdie = n->fdie;
    f.entry = !folder_loss_;
    f.size = (uint32_t)n->cb;
    if (cabinet_error(n->fdie)) f.next = next_info(n->fdie);
    if (n->fdie == FDIERROR_CORRUPT_CABINET && !f.entry) note_cut_short();
    result_.files_failed++;
    ear_.failed(f);
}

// A file that starts in a cabinet before the one given: only that
// cabinet's folder holds its beginning.
void job::partial_file(FDINOTIFICATION *n) {
    std::string name = StoredNameToUtf8(n->psz1, n->attribs);
    if (!wanted(name)) return;
    const std::string from = n->psz2 ? n->psz2 : "";
    if (set_.run_mode == mode::list) {
        ear_.listed_continued(name, from);
        return;
    }
    failure f;
    f.name = name;
    f.why = cause::earlier_cabinet;
    f.size = (uint32_t)n->cb;
    f.next.name = from;
    result_.files_failed++;
    ear_.failed(f);
}

int job::close(intptr_t hf) {
    if (hf & 1) {
        // An output the library drops instead of reporting it lost.
        if (output *o = output_of(hf)) let_go(o, cause::stopped, 0);
        return 0;
    }
    return posix_io::close(hf);
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// Why the library ended before the end of the set, when no notification
// of ours ended it.
void job::end_with(int code) {
    result_.fdie = code;
    if (oom_ || code == FDIERROR_ALLOC_FAIL) {
        result_.end = ending::out_of_memory;
    } else if (!seen_info_) {
        if (code == FDIERROR_CORRUPT_CABINET) note_cut_short();
        result_.end = ending::cannot_read;
    } else if (cabinet_error(code) || (code == FDIERROR_CORRUPT_CABINET && !last_opened_name_.empty() &&
                                       last_opened_name_ == next_name_)) {
        // The next cabinet is missing, refused, not of this set, or its
        // header (opened, not yet described) is damaged.
        result_.end = ending::next_cabinet;
        result_.next = next_info(code);
    } else {
        if (code == FDIERROR_CORRUPT_CABINET) note_cut_short();
        result_.end = ending::list_damaged;
        result_.cabinet = current_cab_;
        result_.last_listed = last_announced_;
    }
}

outcome job::run(const std::string &cabinet) {
    size_t slash = cabinet.rfind('/');
    dir_ = slash == std::string::npos ? "" : cabinet.substr(0, slash + 1);
    std::string name = cabinet.substr(dir_.size());
    first_path_ = dir_ + name;
    current_cab_ = cabinet;

    fdi::callbacks cb;
    cb.ctx = this;
    cb.alloc = cb_alloc;
    cb.release = cb_release;
    cb.open = cb_open;
    cb.read = cb_read;
    cb.write = cb_write;
    cb.close = cb_close;
    cb.seek = cb_seek;
    cb.notify = cb_notify;
    uint32_t lost = 0;
    int code = fdi::extract(&cb, name.c_str(), dir_.c_str(), fdi::follow_whole_set | fdi::go_on_past_damage, &lost);

    // Outputs the library still held when it ended.
    stopping_ = stopping_ || code != FDIERROR_NONE;
    for (output *o : slots_)
        if (o) let_go(o, cause::stopped, 0);
    advance_pipe();

    if (result_.end == ending::complete && code != FDIERROR_NONE) end_with(code);
    if (result_.end == ending::complete && oom_) result_.end = ending::out_of_memory;
    return result_;
}

} // namespace

outcome run(const settings &s, const std::string &cabinet, listener &l) {
    job j(s, l);
    return j.run(cabinet);
}

location find_cabinet(const std::string &path) {
    location loc;
    // A cabinet needs its first four bytes only. The stub is small (under
    // 64 KiB); its headers and SfxSize lie in the first megabyte of any
    // package.
    auto read_head = [&](size_t size) {
        std::vector<uint8_t> b(size);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : ::read(fd, b.data(), b.size());
        if (fd >= 0) ::close(fd);
        b.resize(n < 0 ? 0 : (size_t)n);
        return b;
    };
    std::vector<uint8_t> head = read_head(4);
    if (head.size() == 4 && memcmp(head.data(), cabfmt::signature, 4) == 0) {
        loc.what = found::cabinet;
        return loc;
    }
    head = read_head(1u << 20);
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') return loc;
    if (!pe::package_cabinet(head, loc.offset, loc.why)) {
        loc.what = found::not_a_package;
        return loc;
    }
    uint8_t sig[4] = {0, 0, 0, 0};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool have = fd >= 0 && pread(fd, sig, 4, loc.offset) == 4 && memcmp(sig, cabfmt::signature, 4) == 0;
    if (fd >= 0) ::close(fd);
    loc.what = have ? found::cabinet : found::no_cabinet_at_sfxsize;
    return loc;
}

bool make_dirs(const std::string &dir, std::string &failed_part) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            failed_part = part;
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        failed_part = dir;
        errno = ENOTDIR;
        return false;
    }
    return true;
}

void remove_partial_files_on(const std::vector<int> &signals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (int sig : signals) sigaction(sig, &sa, nullptr);
}

size_t partial_file_count() { return partials.count; }

} // namespace extractor
