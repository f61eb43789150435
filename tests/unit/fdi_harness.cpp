// fdi_harness.cpp - see fdi_harness.h.
#include "fdi_harness.h"

#include <ctype.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "memory_io.h"

namespace {

fdi_run *of(void *user) { return static_cast<fdi_run *>(user); }

// Outputs are their index in run->out, plus one (0 is no handle).
intptr_t output_handle(size_t index) { return (intptr_t)index + 1; }
// Handle hf maps to out[hf - 1], so handle 1 is out[0]; at() throws on any handle with no entry,
// including 0.
extracted_file &output(fdi_run *run, intptr_t hf) { return run->out.at((size_t)hf - 1); }

// The hooks of the memory callbacks, each with the run as their user.

void *h_alloc(void *user, uint32_t size) {
    fdi_run *run = of(user);
    // The post-increment compares the count before this call, so fail_alloc_at 0 fails the first
    // allocation. The default -1 never matches a count that starts at 0. A failed allocation is
    // not added to live_blocks.
    if (run->allocs++ == run->fail_alloc_at) return nullptr;
    run->live_blocks++;
    // A zero-byte request is raised to one byte, so a null here can only come from malloc itself.
    return malloc(size ? size : 1);
}

void h_free(void *user, void *p) {
    // Undoes h_alloc's count, so live_blocks back at 0 after a run means every block handed out
    // was released.
    of(user)->live_blocks--;
    free(p);
}

bool h_find(void *user, const char *path, fdi::memory_file *f) {
    fdi_run *run = of(user);
    auto it = run->files.find(path);
    if (it == run->files.end()) return false;
    f->bytes = it->second.data();
    f->size = (int64_t)it->second.size();
    f->window = run->window;
    // The tag points at the map's own key, which stays put while the entry lives. h_observe reads
    // it back as a std::string to look the cabinet up in data_from.
    f->tag = &it->first;
    return true;
}

uint32_t h_write(void *user, intptr_t hf, const void *buf, uint32_t n) {
    fdi_run *run = of(user);
    uint32_t take = n;
    if (run->write_budget >= 0) {
        // A negative budget means writes are never cut. Otherwise each write takes what is left:
        // with a budget of 10, a write of 16 takes 10 and every later write takes 0.
        if ((long)take > run->write_budget) take = (uint32_t)run->write_budget;
        run->write_budget -= take;
    }
    bytes &d = output(run, hf).data;
    d.insert(d.end(), (const uint8_t *)buf, (const uint8_t *)buf + take);
    return take;
}

int h_close_output(void *user, intptr_t hf) {
    fdi_run *run = of(user);
    extracted_file &f = output(run, hf);
    run->trace.push_back("close " + f.name);
    f.closed = true;
    run->open_handles--;
    return 0;
}

// The cabinets' handles: traced, counted, and the reads of the data blocks
// told apart.
void h_observe(void *user, const fdi::memory_event &e) {
    fdi_run *run = of(user);
    switch (e.what) {
    case fdi::memory_event::open:
        run->trace.push_back(std::string("open ") + e.path);
        if (e.file) run->open_handles++;
        break;
    case fdi::memory_event::read: {
        auto data = run->data_from.find(*static_cast<const std::string *>(e.file->tag));
        // The cabinet starts window bytes into the file, so block reads are those at or past
        // data_from plus window. With window 8 and data at 100, a read starting at 108 counts and
        // one at 104 does not.
        if (data != run->data_from.end() && e.at >= (int64_t)(data->second + e.file->window)) run->data_read += e.count;
        run->bytes_read += e.count;
        if (run->trace_io) run->trace.push_back("read " + std::to_string(e.count));
        break;
    }
    case fdi::memory_event::seek:
        if (e.origin == FDI_SEEK_END) run->seeks_from_end++;
        if (run->trace_io && e.result >= 0) run->trace.push_back("seek " + std::to_string(e.result));
        break;
    case fdi::memory_event::close:
        run->trace.push_back("close");
        run->open_handles--;
        break;
    }
}

void h_misuse(void *, const char *what) { ADD_FAILURE() << "the library's calls: " << what; }

intptr_t h_notify(void *user, int code, FDINOTIFICATION *n) {
    fdi_run *run = of(user);
    // Cabinet-info notifications are traced by code alone, without psz1.
    run->trace.push_back("notify " + std::to_string(code) + (n->psz1 && code != fdintCABINET_INFO ? std::string(" ") + n->psz1 : ""));
    auto forced = run->notify_result.find(code);
    if (code == fdintCOPY_FILE) {
        // A forced result replaces the whole copy step, so no output entry is made and
        // open_handles is unchanged.
        if (forced != run->notify_result.end()) return forced->second;
        if (run->skip.count(n->psz1)) return 0;
        extracted_file f;
        f.name = n->psz1;
        f.date = n->date;
        f.time = n->time;
        f.attribs = n->attribs;
        run->out.push_back(f);
        run->open_handles++;
        return output_handle(run->out.size() - 1);
    }
    if (code == fdintCLOSE_FILE_INFO) {
        // The output is marked closed and its handle counted down before any forced result, so
        // forcing a failure here leaves open_handles balanced.
        output(run, n->hf).closed = true;
        run->open_handles--;
        if (forced != run->notify_result.end()) return forced->second;
        return 1;
    }
    if (code == fdi::notify_lost_file) {
        fdi_run::lost_file l{n->psz1, n->fdie, false};
        // Only a lost file that had an output handle marks that output lost and releases its
        // handle.
        if (n->hf) {
            // Handed back: the caller closes it, and drops what it got.
            l.had_output = true;
            output(run, n->hf).lost = true;
            run->open_handles--;
        }
        run->lost.push_back(l);
    }
    if (forced != run->notify_result.end()) return forced->second;
    return 0;
}

} // namespace

bool fdi_run::run(const std::string &dir, const std::string &name) {
    fdi::memory_io io;
    io.user = this;
    io.alloc = h_alloc;
    io.release = h_free;
    io.find = h_find;
    io.write = h_write;
    io.close_output = h_close_output;
    io.notify = h_notify;
    io.observe = h_observe;
    io.misuse = h_misuse;
    const fdi::callbacks cb = io.table();
    if (native) {
        result = fdi::extract(&cb, name.c_str(), dir.c_str(), flags, count_lost ? &lost_count : nullptr);
        // fdi::extract reports only a code, so the ERF is built from it, with its error flag set
        // for any nonzero result.
        erf = ERF{result, 0, result != 0};
        ok = result == 0;
        return ok;
    }
    // FDICopy's nonzero return means success; on failure result takes the code from the ERF it
    // filled in.
    ok = fdi::fdicopy_over(cb).run(name.c_str(), dir.c_str(), &erf) != 0;
    result = ok ? 0 : erf.erfOper;
    return ok;
}

bool fdi_run::run_bytes(const bytes &cab) {
    // Any cabinet already stored under this path is replaced.
    files["mem/c.cab"] = cab;
    return run("mem/", "c.cab");
}

const extracted_file *fdi_run::find(const std::string &name) const {
    for (const auto &f : out)
        if (f.name == name) return &f;
    return nullptr;
}

std::string sample_test_name(const std::string &file) {
    // Drops the last four characters, the ".cab" suffix; "a-b.cab" becomes "a_b".
    std::string n = file.substr(0, file.size() - 4);
    for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}
