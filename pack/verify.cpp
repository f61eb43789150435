// verify.cpp - reading a package or a cabinet back through our cabinet
// library, and the older form's cabinet (see pack.h).
//
// The library reaches its input and its outputs only through callbacks.
// Everything a read-back needs travels with them, never in globals: the
// output handles point at the file they count, the cabinet handles at the
// reading they belong to, and the notification callback gets the reading
// through FDICopy's own value. The open callback gets nothing but a path,
// so the name FDICopy is given is the reading's address itself.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <new>
#include <thread>

#include "fdi.h"
#include "folder_pool.h"
#include "pack.h"
#include "posix_io.h"

namespace pack {

namespace {

// One read-back: the bytes the cabinet lies in, where it starts, what the
// library hands out, and the folders it decodes: those whose index leaves
// `share` when divided by `shares`.
struct reading {
    const readable *from;
    uint64_t base;
    read_back *out;
    unsigned share, shares;
};

// Every handle the library holds is one of these.
struct handle {
    bool output;
};

// The cabinet, opened by the library (twice: its listing and its data).
struct cabinet_handle : handle {
    const reading *r;
    uint64_t pos; // in the cabinet
};

// A file the library extracts, counted into its read_back entry.
struct output_handle : handle {
    read_back *out;
    size_t index;
};

// The name given to FDICopy: this prefix and the reading's address in
// hexadecimal. The library opens a next cabinet only by a plain file name,
// which never holds a colon, so no name read from a cabinet can pass for
// one.
const char name_prefix[] = "pellor-pack:";

void *fdi_alloc(uint32_t size) { return malloc(size ? size : 1); }

void fdi_free(void *block) { free(block); }

intptr_t fdi_open(char *path, int, int) {
    const size_t k = sizeof name_prefix - 1;
    if (strncmp(path, name_prefix, k) != 0) return -1;
    char *end;
    errno = 0;
    unsigned long long address = strtoull(path + k, &end, 16);
    if (*end || errno || address == 0) return -1;
    cabinet_handle *h = new (std::nothrow) cabinet_handle;
    if (!h) return -1;
    h->output = false;
    h->r = reinterpret_cast<const reading *>((uintptr_t)address);
    h->pos = 0;
    return (intptr_t)h;
}

uint32_t fdi_read(intptr_t hf, void *buf, uint32_t count) {
    cabinet_handle *h = reinterpret_cast<cabinet_handle *>(hf);
    size_t got = h->r->from->read_at(h->r->base + h->pos, static_cast<uint8_t *>(buf), count);
    h->pos += got;
    return (uint32_t)got;
}

uint32_t fdi_write(intptr_t hf, void *buf, uint32_t count) {
    output_handle *h = reinterpret_cast<output_handle *>(hf);
    read_back::file &f = h->out->files[h->index];
    f.crc = (uint32_t)crc32(f.crc, static_cast<const Bytef *>(buf), count);
    f.got += count;
    return count;
}

int fdi_close(intptr_t hf) {
    handle *h = reinterpret_cast<handle *>(hf);
    if (h->output)
        delete static_cast<output_handle *>(h);
    else
        delete static_cast<cabinet_handle *>(h);
    return 0;
}

// Bounded as the stub bounds its own seeks, so that a package reads back
// here only if every stub can read it. The library never seeks from the
// end.
int32_t fdi_seek(intptr_t hf, int32_t distance, int origin) {
    cabinet_handle *h = reinterpret_cast<cabinet_handle *>(hf);
    int64_t to;
    switch (origin) {
    case FDI_SEEK_SET: to = distance; break;
    case FDI_SEEK_CUR: to = (int64_t)h->pos + distance; break;
    default: return -1;
    }
    if (to < 0 || !pcomp::folder_reachable(h->r->base, (uint64_t)to)) return -1;
    h->pos = (uint64_t)to;
    return (int32_t)to;
}

intptr_t fdi_notify(int code, FDINOTIFICATION *n) {
    const reading *r = static_cast<const reading *>(n->pv);
    switch (code) {
    case fdintCOPY_FILE: {
        read_back::file f;
        f.name = n->psz1;
        f.size = (uint32_t)n->cb;
        f.date = n->date;
        f.time = n->time;
        f.attribs = n->attribs;
        f.folder = n->iFolder;
        r->out->files.push_back(f);
        if (!r->out->decode || n->iFolder % r->shares != r->share) return 0;
        output_handle *h = new (std::nothrow) output_handle;
        if (!h) return -1;
        h->output = true;
        h->out = r->out;
        h->index = r->out->files.size() - 1;
        return (intptr_t)h;
    }
    case fdintCLOSE_FILE_INFO: {
        output_handle *h = reinterpret_cast<output_handle *>(n->hf);
        h->out->files[h->index].closed = true;
        delete h;
        return 1;
    }
    }
    return 0;
}

// One reading through the library.
bool read_share(const reading &r, std::string &error) {
    ERF erf;
    HFDI h = FDICreate(fdi_alloc, fdi_free, fdi_open, fdi_read, fdi_write, fdi_close, fdi_seek, cpu80386, &erf);
    if (!h) {
        error = "FDICreate failed: " + std::string(posix_io::error_text(erf.erfOper));
        return false;
    }
    char name[64], dir[1] = {0};
    snprintf(name, sizeof name, "%s%llx", name_prefix, (unsigned long long)(uintptr_t)&r);
    int ok = FDICopy(h, name, dir, 0, fdi_notify, nullptr, const_cast<reading *>(&r));
    int code = erf.erfOper;
    FDIDestroy(h);
    if (!ok) {
        error = "the cabinet reader stopped with code " + std::to_string(code) + " (" + posix_io::error_text(code) +
                ")";
        return false;
    }
    return true;
}

} // namespace

bool read_cabinet(const readable &from, uint64_t base, read_back &out, std::string &error, unsigned threads) {
    uint8_t head[cabfmt::header_size];
    cabfmt::layout l;
    // The header's read comes first, on this thread: a sink holding bytes
    // back writes them out then, and the threads only read.
    if (threads > 1 && out.decode && from.read_at(base, head, sizeof head) == sizeof head &&
        cabfmt::read_layout(head, sizeof head, l) && l.n_folders > 1) {
        unsigned shares = threads < l.n_folders ? threads : l.n_folders;
        std::vector<read_back> parts(shares, out);
        std::vector<std::string> errors(shares);
        std::vector<uint8_t> ok(shares, 0);
        std::vector<std::thread> helpers;
        for (unsigned k = 1; k < shares; k++)
            helpers.push_back(pcomp::signal_free_thread([&, k] {
                ok[k] = read_share(reading{&from, base, &parts[k], k, shares}, errors[k]);
            }));
        ok[0] = read_share(reading{&from, base, &parts[0], 0, shares}, errors[0]);
        for (std::thread &t : helpers) t.join();
        for (unsigned k = 0; k < shares; k++) {
            if (!ok[k]) {
                error = errors[k];
                return false;
            }
        }
        // Each file as the reading that decoded its folder saw it.
        out = parts[0];
        for (size_t i = 0; i < out.files.size(); i++) {
            const read_back &owner = parts[out.files[i].folder % shares];
            if (i < owner.files.size()) out.files[i] = owner.files[i];
        }
        return true;
    }
    return read_share(reading{&from, base, &out, 0, 1}, error);
}

std::string compare(const std::vector<entry> &packed, const read_back &got) {
    if (got.files.size() != packed.size())
        return std::to_string(got.files.size()) + " files read back, " + std::to_string(packed.size()) + " packed";
    for (size_t i = 0; i < packed.size(); i++) {
        const pcomp::cab_entry &e = packed[i].stored;
        const read_back::file &g = got.files[i];
        if (g.name != e.name || g.size != e.size || g.date != e.date || g.time != e.time || g.attribs != e.attribs)
            return packed[i].path + ": its entry reads back as \"" + g.name + "\", " + std::to_string(g.size) +
                   " bytes";
        if (!g.closed || g.got != e.size || g.crc != packed[i].crc)
            return packed[i].path + ": its bytes read back differ (CRC-32)";
    }
    return "";
}

outcome verify_package(const output_sink &out, uint64_t stub_size, const std::vector<entry> &entries,
                       unsigned threads) {
    read_back rb;
    std::string why;
    if (!read_cabinet(out, stub_size, rb, why, threads) || !(why = compare(entries, rb)).empty())
        return outcome::fail(failure::verify, "the package did not read back as packed: " + why + "; nothing written");
    return outcome();
}

outcome load_cabinet(const std::string &path, uint64_t stub_size, given_cabinet &cab) {
    cab.path = path;
    std::string error;
    if (!read_whole(path, cab.bytes, error)) return outcome::fail(failure::refused, error);
    const std::vector<uint8_t> &c = cab.bytes;
    if (c.size() < cabfmt::header_size || memcmp(c.data(), cabfmt::signature, 4) != 0)
        return outcome::fail(failure::refused, path + " is not a cabinet (no \"MSCF\" signature)");
    if (c[cabfmt::hdr_version_major] != cabfmt::version_major || c[cabfmt::hdr_version_minor] != cabfmt::version_minor)
        return outcome::fail(failure::refused, path + ": cabinet format " + std::to_string(c[cabfmt::hdr_version_major]) +
                                                   "." + std::to_string(c[cabfmt::hdr_version_minor]) +
                                                   ", the stub reads 1.3");
    // Each folder must start where the stub can seek to, its own bytes
    // before the cabinet counted.
    cabfmt::layout l;
    if (!cabfmt::read_layout(c.data(), c.size(), l))
        return outcome::fail(failure::refused, path + ": the cabinet's header is cut short");
    for (uint32_t i = 0; i < l.n_folders; i++) {
        const uint8_t *e = cabfmt::folder_entry(c.data(), c.size(), l, i);
        if (!e) return outcome::fail(failure::refused, path + ": the cabinet's header is cut short");
        uint32_t start = cabfmt::load_le32(e + cabfmt::fol_data_at);
        if (!pcomp::folder_reachable(stub_size, start))
            return outcome::fail(failure::refused, path + ": a folder starts " + thousands(start) +
                                                       " bytes into the cabinet, past 2 GiB with the stub's " +
                                                       thousands(stub_size) +
                                                       " bytes before it, where the stub cannot seek; make smaller "
                                                       "cabinets");
    }
    cab.names = read_back();
    cab.names.decode = false;
    if (!read_cabinet(memory(cab.bytes), 0, cab.names, error))
        return outcome::fail(failure::refused, path + ": " + error);
    return outcome();
}

void check_cabinet_names(const given_cabinet &cab, findings &f) {
    std::vector<named> items;
    for (const auto &n : cab.names.files) items.push_back({cab.path + ": \"" + n.name + "\"", n.name, n.attribs});
    check_names(items, f, origin::cabinet);
}

outcome verify_appended(const output_sink &out, uint64_t stub_size, const given_cabinet &cab) {
    read_back rb;
    std::string why;
    bool ok = read_cabinet(out, stub_size, rb, why);
    for (size_t i = 0; ok && i < rb.files.size(); i++) {
        if (!rb.files[i].closed || rb.files[i].got != rb.files[i].size) {
            ok = false;
            why = "\"" + rb.files[i].name + "\" does not read back whole";
        }
    }
    if (!ok) return outcome::fail(failure::verify, cab.path + " does not read back: " + why + "; nothing written");
    return outcome();
}

} // namespace pack
