// cab_writer.cpp - see cab_writer.h.
#include "cab_writer.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "checksum.h"
#include "folder_pool.h"

namespace pcomp {

namespace {
// The windows of history a folder of a small-window method holds: one
// window lost per folder is then under 1%, and far less in practice.
constexpr uint64_t balance_windows = 128;
} // namespace

bool plan_folders(const std::vector<cab_entry> &files, unsigned max_blocks, std::vector<uint16_t> &folder_of) {
    const uint64_t limit = (uint64_t)max_blocks * frame_size;
    folder_of.clear();
    uint64_t used = 0;
    uint32_t folder = 0;
    for (const cab_entry &f : files) {
        if (f.size > limit) return false;
        if (used + f.size > limit) {
            folder++;
            used = 0;
        }
        used += f.size;
        folder_of.push_back((uint16_t)folder);
    }
    // Each folder takes at least a byte of a frame, so with max_blocks
    // over 0 there are never more folders than files: the count fits.
    return true;
}

bool plan_even_folders(const std::vector<cab_entry> &files, unsigned max_blocks, unsigned parts,
                       std::vector<uint16_t> &folder_of) {
    const uint64_t limit = (uint64_t)max_blocks * frame_size;
    uint64_t total = 0;
    for (const cab_entry &f : files) total += f.size;
    const uint64_t share = total / (parts ? parts : 1) + 1;
    folder_of.clear();
    uint64_t used = 0, before = 0;
    uint32_t folder = 0;
    for (const cab_entry &f : files) {
        if (f.size > limit) return false;
        // A new folder where this file's middle passes the next share, or
        // where the file would not fit; never an empty one.
        uint64_t wanted = (before + f.size / 2) / share;
        if (used > 0 && (wanted > folder || used + f.size > limit)) {
            folder++;
            used = 0;
        }
        used += f.size;
        before += f.size;
        folder_of.push_back((uint16_t)folder);
    }
    return true;
}

unsigned parallel_folders(uint64_t total_bytes, const parallel &par, uint32_t window) {
    const uint64_t min = par.min_folder ? par.min_folder : 1;
    uint64_t max = par.max_folder > min ? par.max_folder : min;
    if (window && (uint64_t)window * balance_windows < max) max = std::max(min, (uint64_t)window * balance_windows);
    if (par.threads < 2 || total_bytes < 2 * min) return 1;
    uint64_t parts = total_bytes / min;
    if (parts > par.threads) parts = par.threads;
    if (total_bytes / parts > max) {
        uint64_t per_round = (uint64_t)par.threads * max;
        parts = par.threads * ((total_bytes + per_round - 1) / per_round);
    }
    // No more folders than files: plan_even_folders leaves none empty.
    return parts > cabfmt::max_folders ? cabfmt::max_folders : (unsigned)parts;
}

cab_writer::cab_writer(cab_sink &out, uint64_t base, std::vector<cab_entry> files, unsigned max_blocks)
    : out_(out), base_(base), files_(std::move(files)), max_blocks_(max_blocks) {}

cab_writer::~cab_writer() {}

bool cab_writer::start(const method &m, std::string &error) {
    if (files_.empty() || files_.size() > cabfmt::max_files) {
        error = "a cabinet holds 1 to 65,535 files";
        return false;
    }
    uint64_t total = 0;
    for (const cab_entry &f : files_) total += f.size;
    // Stored folders cost nothing to code: they stay in one thread's plan.
    const uint32_t window = m.kind == method::lzx ? 1u << m.window_bits : frame_size;
    const unsigned parts = m.kind == method::none ? 1 : parallel_folders(total, par_, window);
    if (!(parts > 1 ? plan_even_folders(files_, max_blocks_, parts, folder_of_)
                    : plan_folders(files_, max_blocks_, folder_of_))) {
        error = "a file is larger than one folder holds";
        return false;
    }
    coder_ = make_folder_coder(
        m, [this](const uint8_t *p, uint32_t size, uint32_t uncomp) { block((size_t)folder_, p, size, uncomp); },
        error);
    if (!coder_) return false;
    comp_type_ = coder_->comp_type();
    // The threads code the folders with coders of their own; coder_ stays
    // for folders too large to hold.
    method_ = m;
    if (parts > 1 && folder_of_.back() > 0) pool_threads_ = par_.threads < parts ? par_.threads : parts;
    folders_.assign((size_t)folder_of_.back() + 1, folder_info());
    uint64_t tables = cabfmt::header_size + (uint64_t)cabfmt::folder_size * folders_.size();
    for (const cab_entry &f : files_) tables += cabfmt::file_size + f.name.size() + 1;
    offset_in_folder_.assign(files_.size(), 0);
    // The tables' room, filled in by finish().
    static const uint8_t zeros[4096] = {};
    for (uint64_t left = tables; left > 0;) {
        size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
        if (!failed_ && !out_.append(zeros, n)) {
            failed_ = true;
            write_errno_ = errno;
        }
        left -= n;
    }
    pos_ = tables;
    return true;
}

void cab_writer::begin_file() {
    size_t i = next_file_++;
    int folder = folder_of_[i];
    if (folder != folder_) {
        if (folder_ >= 0) coder_->finish_folder();
        start_folder((size_t)folder);
        folder_ = folder;
        offset_in_folder_[i] = 0;
    } else {
        const cab_entry &prev = files_[i - 1];
        offset_in_folder_[i] = offset_in_folder_[i - 1] + prev.size;
    }
}

void cab_writer::start_folder(size_t folder) {
    folders_[folder].start = pos_;
    // Nothing after it could be read: stop now, finish() says why.
    if (!folder_reachable(base_, pos_)) too_large_ = true;
}

bool cab_writer::write_next_folder(folder_pool &pool, const std::function<void()> &tick) {
    coded_folder f = pool.take_oldest(tick);
    // What the coder threw goes on from here, as from a coder of our own.
    if (f.error) std::rethrow_exception(f.error);
    if (!f.produced) return false;
    size_t folder = next_written_++;
    start_folder(folder);
    const uint8_t *p = f.payloads.data();
    for (size_t b = 0; b < f.sizes.size(); b++) {
        block(folder, p, f.sizes[b], f.uncomps[b]);
        p += f.sizes[b];
    }
    return true;
}

bool cab_writer::data(const uint8_t *p, size_t n) {
    coder_->feed(p, n);
    return !stopped();
}

bool cab_writer::write_files(file_source &src, const std::function<void()> &tick) {
    const auto here = [this, &tick](const uint8_t *p, size_t n) {
        bool more = data(p, n);
        if (tick) tick();
        return more;
    };
    if (pool_threads_ < 2) {
        for (size_t i = 0; i < files_.size(); i++) {
            begin_file();
            if (!src.read(i, here)) return stopped();
        }
        return true;
    }
    // The threads read through src: when this returns, early or by a
    // coder's failure thrown on, the pool is gone and they have stopped.
    folder_pool pool(method_, pool_threads_);
    for (size_t first = 0, end; first < files_.size(); first = end) {
        const int folder = folder_of_[first];
        uint64_t bytes = 0;
        for (end = first; end < files_.size() && folder_of_[end] == folder; end++) {
            offset_in_folder_[end] = (uint32_t)bytes;
            bytes += files_[end].size;
        }
        next_file_ = end;
        if (bytes > par_.max_folder) {
            // A file larger than a folder for a thread: not held, but coded
            // here as it is read, after the folders before it.
            while (pool.pending() > 0)
                if (!write_next_folder(pool, tick)) return false;
            folder_ = folder;
            next_written_++;
            start_folder((size_t)folder);
            for (size_t i = first; i < end; i++)
                if (!src.read(i, here)) return stopped();
            coder_->finish_folder();
            folder_ = -1;
        } else {
            // Every thread busy and one folder waiting for the first to
            // finish: then the oldest is written before the next goes in.
            // So the blocks of at most threads + 1 folders are held; a
            // folder not started holds nothing.
            while (pool.pending() > par_.threads)
                if (!write_next_folder(pool, tick)) return false;
            pool.submit(bytes, [&src, first, end](const feed_fn &feed) {
                for (size_t i = first; i < end; i++)
                    if (!src.read(i, feed)) return false;
                return true;
            });
        }
        if (stopped()) return true;
    }
    while (pool.pending() > 0)
        if (!write_next_folder(pool, tick)) return false;
    return true;
}

void cab_writer::block(size_t folder, const uint8_t *payload, uint32_t size, uint32_t uncomp) {
    using namespace cabfmt;
    uint8_t head[data_header_size];
    store_le16(head + dat_payload_size, size);
    store_le16(head + dat_uncomp_size, uncomp);
    // The payload's checksum, then the two size fields folded in.
    uint32_t sum = fdi::block_checksum(head + dat_payload_size, 4, fdi::block_checksum(payload, size, 0));
    store_le32(head + dat_checksum, sum);
    if (!failed_ && (!out_.append(head, sizeof head) || !out_.append(payload, size))) {
        failed_ = true;
        write_errno_ = errno;
    }
    pos_ += sizeof head + size;
    coded_ += uncomp;
    folders_[folder].blocks++;
}

bool cab_writer::finish(uint16_t set_id, std::string &error) {
    // What the caller's thread coded last (nothing, after the threads).
    if (folder_ >= 0) coder_->finish_folder();
    if (pos_ > 0xffffffffu) {
        error = "the cabinet would pass 4 GiB, more than its offsets can address; split the files into several "
                "packages";
        too_large_ = true;
        return false;
    }
    for (const folder_info &f : folders_) {
        if (!folder_reachable(base_, f.start)) {
            error = "a folder would start past 2 GiB into the package (stub included), where the stub cannot seek; "
                    "split the files into several packages";
            too_large_ = true;
            return false;
        }
    }
    using namespace cabfmt;
    std::vector<uint8_t> t(header_size, 0);
    for (int i = 0; i < 4; i++) t[hdr_signature + i] = signature[i];
    store_le32(&t[hdr_cabinet_size], (uint32_t)pos_);
    store_le32(&t[hdr_files_at], header_size + folder_size * (uint32_t)folders_.size());
    t[hdr_version_minor] = version_minor;
    t[hdr_version_major] = version_major;
    store_le16(&t[hdr_folders], (uint32_t)folders_.size());
    store_le16(&t[hdr_files], (uint32_t)files_.size());
    // No flags: no reserved areas, no previous or next cabinet; the first
    // cabinet (index 0) of its set.
    store_le16(&t[hdr_set_id], set_id);
    for (const folder_info &f : folders_) {
        put_le32(t, (uint32_t)f.start);
        put_le16(t, f.blocks);
        put_le16(t, comp_type_);
    }
    for (size_t i = 0; i < files_.size(); i++) {
        const cab_entry &f = files_[i];
        put_le32(t, f.size);
        put_le32(t, offset_in_folder_[i]);
        put_le16(t, folder_of_[i]);
        put_le16(t, f.date);
        put_le16(t, f.time);
        put_le16(t, f.attribs);
        t.insert(t.end(), f.name.begin(), f.name.end());
        t.push_back(0);
    }
    if (!failed_ && !out_.write_at(base_, t.data(), t.size())) {
        failed_ = true;
        write_errno_ = errno;
    }
    if (failed_) {
        error = std::string("cannot write the package: ") + strerror(write_errno_);
        return false;
    }
    return true;
}

} // namespace pcomp
