// fdi_harness.cpp - see fdi_harness.h.
#include "fdi_harness.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

fdi_run *cur;

struct handle {
    bool output;
    const bytes *src; // input
    size_t pos;
    size_t file;      // index in cur->out, for outputs
    size_t data_from; // where an input's data blocks begin (from the window)
};

std::vector<handle *> handles;

handle *get(intptr_t hf) { return reinterpret_cast<handle *>(hf); }

void *h_alloc(uint32_t size) {
    if (cur->allocs++ == cur->fail_alloc_at) return nullptr;
    cur->live_blocks++;
    return malloc(size ? size : 1);
}

void h_free(void *p) {
    cur->live_blocks--;
    free(p);
}

intptr_t h_open(char *path, int, int) {
    cur->trace.push_back(std::string("open ") + path);
    auto it = cur->files.find(path);
    if (it == cur->files.end()) return -1;
    auto data = cur->data_from.find(path);
    handle *h = new handle{false, &it->second, cur->window, 0,
                           data == cur->data_from.end() ? (size_t)-1 : data->second + cur->window};
    cur->open_handles++;
    return reinterpret_cast<intptr_t>(h);
}

uint32_t h_read(intptr_t hf, void *buf, uint32_t n) {
    handle *h = get(hf);
    if (h->output) return 0;
    size_t avail = h->pos < h->src->size() ? h->src->size() - h->pos : 0;
    if (n > avail) n = (uint32_t)avail;
    if (n) memcpy(buf, h->src->data() + h->pos, n);
    if (h->pos >= h->data_from) cur->data_read += n;
    h->pos += n;
    cur->bytes_read += n;
    if (cur->trace_io) cur->trace.push_back("read " + std::to_string(n));
    return n;
}

uint32_t h_write(intptr_t hf, void *buf, uint32_t n) {
    handle *h = get(hf);
    if (!h->output) return 0;
    uint32_t take = n;
    if (cur->write_budget >= 0) {
        if ((long)take > cur->write_budget) take = (uint32_t)cur->write_budget;
        cur->write_budget -= take;
    }
    bytes &d = cur->out[h->file].data;
    d.insert(d.end(), (uint8_t *)buf, (uint8_t *)buf + take);
    return take;
}

int h_close(intptr_t hf) {
    handle *h = get(hf);
    cur->trace.push_back(h->output ? "close " + cur->out[h->file].name : std::string("close"));
    if (h->output) cur->out[h->file].closed = true;
    cur->open_handles--;
    delete h;
    return 0;
}

int32_t h_seek(intptr_t hf, int32_t dist, int origin) {
    handle *h = get(hf);
    long base = origin == FDI_SEEK_SET ? (long)cur->window : origin == FDI_SEEK_CUR ? (long)h->pos : (long)h->src->size();
    if (origin == FDI_SEEK_END) cur->seeks_from_end++;
    long p = base + dist;
    if (p < 0) return -1;
    h->pos = (size_t)p;
    if (cur->trace_io) cur->trace.push_back("seek " + std::to_string(p - (long)cur->window));
    return (int32_t)(p - (long)cur->window);
}

intptr_t h_notify(int code, FDINOTIFICATION *n) {
    cur->trace.push_back("notify " + std::to_string(code) + (n->psz1 && code != fdintCABINET_INFO ? std::string(" ") + n->psz1 : ""));
    auto forced = cur->notify_result.find(code);
    if (code == fdintCOPY_FILE) {
        if (forced != cur->notify_result.end()) return forced->second;
        extracted_file f;
        f.name = n->psz1;
        f.date = n->date;
        f.time = n->time;
        f.attribs = n->attribs;
        cur->out.push_back(f);
        handle *h = new handle{true, nullptr, 0, cur->out.size() - 1, (size_t)-1};
        cur->open_handles++;
        return reinterpret_cast<intptr_t>(h);
    }
    if (code == fdintCLOSE_FILE_INFO) {
        handle *h = get(n->hf);
        cur->out[h->file].closed = true;
        cur->open_handles--;
        delete h;
        if (forced != cur->notify_result.end()) return forced->second;
        return 1;
    }
    if (forced != cur->notify_result.end()) return forced->second;
    return 0;
}

} // namespace

bool fdi_run::run(const std::string &dir, const std::string &name) {
    cur = this;
    HFDI h = FDICreate(h_alloc, h_free, h_open, h_read, h_write, h_close, h_seek, cpu80386, &erf);
    if (!h) {
        ok = false;
        return ok;
    }
    std::string d = dir, n = name;
    ok = FDICopy(h, &n[0], &d[0], 0, h_notify, nullptr, nullptr) != 0;
    FDIDestroy(h);
    cur = nullptr;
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
