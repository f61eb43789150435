// verify.cpp - reading a package or a cabinet back through our cabinet
// library, and the older form's cabinet (see pack.h).
//
// The library reaches its input and its outputs only through callbacks,
// the memory callbacks (memory_io.h) over the bytes a sink or a buffer
// holds. Everything a read-back needs travels in their context, never in
// globals: outputs are the index of the file they count, plus one.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <thread>

#include "extract.h"
#include "folder_pool.h"
#include "memory_io.h"
#include "pack.h"
#include "posix_io.h"

namespace pack {

namespace {

// The name the cabinet is opened by. Only this one opens: a next cabinet
// named in the cabinet finds nothing.
const char cabinet_name[] = "pellor-pack.cab";

// One read-back: the bytes the cabinet lies in, where it starts, what the
// library hands out, and the folders it decodes: those whose index leaves
// `share` when divided by `shares`.
struct reading {
    const readable *from;
    uint64_t base;
    read_back *out;
    unsigned share, shares;
};

read_back::file &output(const reading *r, intptr_t hf) { return r->out->files[(size_t)hf - 1]; }

uint32_t fdi_read(void *user, const fdi::memory_file &, int64_t at, void *buf, uint32_t count) {
    const reading *r = static_cast<const reading *>(user);
    return (uint32_t)r->from->read_at((uint64_t)at, static_cast<uint8_t *>(buf), count);
}

uint32_t fdi_write(void *user, intptr_t hf, const void *buf, uint32_t count) {
    read_back::file &f = output(static_cast<const reading *>(user), hf);
    f.crc = (uint32_t)crc32(f.crc, static_cast<const Bytef *>(buf), count);
    f.got += count;
    return count;
}

intptr_t fdi_notify(void *user, int code, FDINOTIFICATION *n) {
    const reading *r = static_cast<const reading *>(user);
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
        return (intptr_t)r->out->files.size();
    }
    case fdintCLOSE_FILE_INFO:
        output(r, n->hf).closed = true;
        return 1;
    }
    return 0;
}

// One reading through the library.
bool read_share(const reading &r, std::string &error) {
    // The cabinet's offsets are bounded as the stub bounds its own seeks,
    // so that a package reads back here only if every stub can read it
    // (pcomp::folder_reachable).
    if (r.base > pcomp::max_seek_position) {
        error = "the cabinet starts past where the stub can seek";
        return false;
    }
    fdi::memory_io io;
    io.user = const_cast<reading *>(&r);
    io.alloc = [](void *, uint32_t size) { return malloc(size ? size : 1); };
    io.release = [](void *, void *block) { free(block); };
    io.read_at = fdi_read;
    io.write = fdi_write;
    io.notify = fdi_notify;
    io.name = cabinet_name;
    io.file.window = (uint32_t)r.base;
    io.file.reach = (int64_t)pcomp::max_seek_position;
    const fdi::callbacks cb = io.table();
    int code = fdi::extract(&cb, cabinet_name, "", 0);
    if (code != FDIERROR_NONE) {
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
