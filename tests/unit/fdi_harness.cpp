// fdi_harness.cpp - see fdi_harness.h.
#include "fdi_harness.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct handle {
    bool output;
    const bytes *src; // input
    size_t pos;
    size_t file;      // index in run->out, for outputs
    size_t data_from; // where an input's data blocks begin (from the window)
};

handle *get(intptr_t hf) { return reinterpret_cast<handle *>(hf); }

// The callbacks, each with the run as its context: the library's own
// interface calls them as they are, and FDICopy's through the wrappers
// below.

void *h_alloc(void *ctx, uint32_t size) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    if (run->allocs++ == run->fail_alloc_at) return nullptr;
    run->live_blocks++;
    return malloc(size ? size : 1);
}

void h_free(void *ctx, void *p) {
    static_cast<fdi_run *>(ctx)->live_blocks--;
    free(p);
}

intptr_t h_open(void *ctx, const char *path) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    run->trace.push_back(std::string("open ") + path);
    auto it = run->files.find(path);
    if (it == run->files.end()) return -1;
    auto data = run->data_from.find(path);
    handle *h = new handle{false, &it->second, run->window, 0,
                           data == run->data_from.end() ? (size_t)-1 : data->second + run->window};
    run->open_handles++;
    return reinterpret_cast<intptr_t>(h);
}

uint32_t h_read(void *ctx, intptr_t hf, void *buf, uint32_t n) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    handle *h = get(hf);
    if (h->output) return 0;
    size_t avail = h->pos < h->src->size() ? h->src->size() - h->pos : 0;
    if (n > avail) n = (uint32_t)avail;
    if (n) memcpy(buf, h->src->data() + h->pos, n);
    if (h->pos >= h->data_from) run->data_read += n;
    h->pos += n;
    run->bytes_read += n;
    if (run->trace_io) run->trace.push_back("read " + std::to_string(n));
    return n;
}

uint32_t h_write(void *ctx, intptr_t hf, const void *buf, uint32_t n) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    handle *h = get(hf);
    if (!h->output) return 0;
    uint32_t take = n;
    if (run->write_budget >= 0) {
        if ((long)take > run->write_budget) take = (uint32_t)run->write_budget;
        run->write_budget -= take;
    }
    bytes &d = run->out[h->file].data;
    d.insert(d.end(), (const uint8_t *)buf, (const uint8_t *)buf + take);
    return take;
}

int h_close(void *ctx, intptr_t hf) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    handle *h = get(hf);
    run->trace.push_back(h->output ? "close " + run->out[h->file].name : std::string("close"));
    if (h->output) run->out[h->file].closed = true;
    run->open_handles--;
    delete h;
    return 0;
}

int32_t h_seek(void *ctx, intptr_t hf, int32_t dist, int origin) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    handle *h = get(hf);
    long base = origin == FDI_SEEK_SET ? (long)run->window : origin == FDI_SEEK_CUR ? (long)h->pos : (long)h->src->size();
    if (origin == FDI_SEEK_END) run->seeks_from_end++;
    long p = base + dist;
    if (p < 0) return -1;
    h->pos = (size_t)p;
    if (run->trace_io) run->trace.push_back("seek " + std::to_string(p - (long)run->window));
    return (int32_t)(p - (long)run->window);
}

intptr_t h_notify(void *ctx, int code, FDINOTIFICATION *n) {
    fdi_run *run = static_cast<fdi_run *>(ctx);
    run->trace.push_back("notify " + std::to_string(code) + (n->psz1 && code != fdintCABINET_INFO ? std::string(" ") + n->psz1 : ""));
    auto forced = run->notify_result.find(code);
    if (code == fdintCOPY_FILE) {
        if (forced != run->notify_result.end()) return forced->second;
        if (run->skip.count(n->psz1)) return 0;
        extracted_file f;
        f.name = n->psz1;
        f.date = n->date;
        f.time = n->time;
        f.attribs = n->attribs;
        run->out.push_back(f);
        handle *h = new handle{true, nullptr, 0, run->out.size() - 1, (size_t)-1};
        run->open_handles++;
        return reinterpret_cast<intptr_t>(h);
    }
    if (code == fdintCLOSE_FILE_INFO) {
        handle *h = get(n->hf);
        run->out[h->file].closed = true;
        run->open_handles--;
        delete h;
        if (forced != run->notify_result.end()) return forced->second;
        return 1;
    }
    if (code == fdi::notify_lost_file) {
        fdi_run::lost_file l{n->psz1, n->fdie, false};
        if (n->hf) {
            // Handed back: the caller closes it, and drops what it got.
            handle *h = get(n->hf);
            l.had_output = true;
            run->out[h->file].lost = true;
            run->open_handles--;
            delete h;
        }
        run->lost.push_back(l);
    }
    if (forced != run->notify_result.end()) return forced->second;
    return 0;
}

// FDICopy's callbacks get no context: the run under way is this one.
fdi_run *cur;

void *f_alloc(uint32_t size) { return h_alloc(cur, size); }
void f_free(void *p) { h_free(cur, p); }
intptr_t f_open(char *path, int, int) { return h_open(cur, path); }
uint32_t f_read(intptr_t hf, void *buf, uint32_t n) { return h_read(cur, hf, buf, n); }
uint32_t f_write(intptr_t hf, void *buf, uint32_t n) { return h_write(cur, hf, buf, n); }
int f_close(intptr_t hf) { return h_close(cur, hf); }
int32_t f_seek(intptr_t hf, int32_t dist, int origin) { return h_seek(cur, hf, dist, origin); }
intptr_t f_notify(int code, FDINOTIFICATION *n) { return h_notify(cur, code, n); }

} // namespace

bool fdi_run::run(const std::string &dir, const std::string &name) {
    if (native) {
        const fdi::callbacks cb{this, h_alloc, h_free, h_open, h_read, h_write, h_close, h_seek, h_notify};
        result = fdi::extract(&cb, name.c_str(), dir.c_str(), flags, count_lost ? &lost_count : nullptr);
        erf = ERF{result, 0, result != 0};
        ok = result == 0;
        return ok;
    }
    cur = this;
    HFDI h = FDICreate(f_alloc, f_free, f_open, f_read, f_write, f_close, f_seek, cpu80386, &erf);
    if (!h) {
        ok = false;
        return ok;
    }
    std::string d = dir, n = name;
    ok = FDICopy(h, &n[0], &d[0], 0, f_notify, nullptr, nullptr) != 0;
    FDIDestroy(h);
    cur = nullptr;
    result = ok ? 0 : erf.erfOper;
    return ok;
}

bool fdi_run::run_bytes(const bytes &cab) {
    files["mem/c.cab"] = cab;
    return run("mem/", "c.cab");
}

const extracted_file *fdi_run::find(const std::string &name) const {
    for (const auto &f : out)
        if (f.name == name) return &f;
    return nullptr;
}

std::string sample_test_name(const std::string &file) {
    std::string n = file.substr(0, file.size() - 4);
    for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}
