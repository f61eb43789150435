// cab_writer.cpp - see cab_writer.h.
#include "cab_writer.h"

#include <errno.h>
#include <string.h>

#include "checksum.h"

namespace pcomp {

namespace {

// Fixed parts of the cabinet's records (no reserved areas, no set links).
constexpr uint32_t header_bytes = 36;
constexpr uint32_t folder_bytes = 8;
constexpr uint32_t file_bytes = 16; // before the name and its NUL
constexpr uint32_t block_header_bytes = 8;

void put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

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
        // where it would not fit; never an empty one.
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

unsigned parallel_folders(uint64_t total_bytes, unsigned threads) {
    if (threads < 2 || total_bytes < 2 * parallel_min_folder) return 1;
    uint64_t parts = total_bytes / parallel_min_folder;
    if (parts > threads) parts = threads;
    if (total_bytes / parts > parallel_max_folder) {
        uint64_t per_round = (uint64_t)threads * parallel_max_folder;
        parts = threads * ((total_bytes + per_round - 1) / per_round);
    }
    return parts > max_cabinet_files ? max_cabinet_files : (unsigned)parts;
}

cab_writer::cab_writer(FILE *out, uint64_t base, std::vector<cab_entry> files, unsigned max_blocks)
    : out_(out), base_(base), files_(std::move(files)), max_blocks_(max_blocks) {}

cab_writer::~cab_writer() {}

bool cab_writer::start(const method &m, std::string &error) {
    if (files_.empty() || files_.size() > max_cabinet_files) {
        error = "a cabinet holds 1 to 65,535 files";
        return false;
    }
    uint64_t total = 0;
    for (const cab_entry &f : files_) total += f.size;
    const unsigned parts = parallel_folders(total, threads_);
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
    if (folder_of_.back() > 0 && parts > 1) {
        // The threads code the folders with coders of their own.
        coder_.reset();
        pool_.reset(new folder_pool(m, threads_ < parts ? threads_ : parts));
    }
    folders_.assign((size_t)folder_of_.back() + 1, folder_info());
    uint64_t tables = header_bytes + (uint64_t)folder_bytes * folders_.size();
    for (const cab_entry &f : files_) tables += file_bytes + f.name.size() + 1;
    offset_in_folder_.assign(files_.size(), 0);
    // The tables' room, filled in by finish().
    static const uint8_t zeros[4096] = {};
    for (uint64_t left = tables; left > 0;) {
        size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
        if (!failed_ && fwrite(zeros, 1, n, out_) != n) {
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
        if (pool_) {
            if (folder_ >= 0) pool_->submit(std::move(gather_));
            gather_ = std::vector<uint8_t>();
            // At most one folder per thread waits or is coded while the
            // next is gathered.
            while (pool_->pending() >= threads_) write_next_folder();
        } else {
            if (folder_ >= 0) coder_->finish_folder();
            start_folder((size_t)folder);
        }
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

void cab_writer::write_next_folder() {
    coded_folder f = pool_->take_oldest();
    size_t folder = next_written_++;
    if (!f.error.empty() && coder_error_.empty()) coder_error_ = f.error;
    start_folder(folder);
    const uint8_t *p = f.payloads.data();
    for (size_t b = 0; b < f.sizes.size(); b++) {
        block(folder, p, f.sizes[b], f.uncomps[b]);
        p += f.sizes[b];
    }
}

bool cab_writer::data(const uint8_t *p, size_t n) {
    if (pool_) gather_.insert(gather_.end(), p, p + n);
    else coder_->feed(p, n);
    return !failed_ && !too_large_ && pos_ <= 0xffffffffu;
}

void cab_writer::block(size_t folder, const uint8_t *payload, uint32_t size, uint32_t uncomp) {
    uint8_t head[block_header_bytes];
    head[4] = (uint8_t)size;
    head[5] = (uint8_t)(size >> 8);
    head[6] = (uint8_t)uncomp;
    head[7] = (uint8_t)(uncomp >> 8);
    // The payload's checksum, then the two size fields folded in.
    uint32_t sum = fdi::block_checksum(head + 4, 4, fdi::block_checksum(payload, size, 0));
    for (int i = 0; i < 4; i++) head[i] = (uint8_t)(sum >> (8 * i));
    if (!failed_ && (fwrite(head, 1, sizeof head, out_) != sizeof head || fwrite(payload, 1, size, out_) != size)) {
        failed_ = true;
        write_errno_ = errno;
    }
    pos_ += sizeof head + size;
    folders_[folder].blocks++;
}

bool cab_writer::finish(uint16_t set_id, std::string &error) {
    if (pool_) {
        pool_->submit(std::move(gather_));
        while (pool_->pending() > 0) write_next_folder();
        pool_.reset();
        if (!coder_error_.empty()) {
            error = "cannot compress: " + coder_error_;
            return false;
        }
    } else {
        coder_->finish_folder();
    }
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
    std::vector<uint8_t> t;
    t.insert(t.end(), {'M', 'S', 'C', 'F'});
    put32(t, 0);
    put32(t, (uint32_t)pos_); // cabinet size
    put32(t, 0);
    put32(t, header_bytes + folder_bytes * (uint32_t)folders_.size()); // first file entry
    put32(t, 0);
    t.push_back(3); // format 1.3
    t.push_back(1);
    put16(t, (uint32_t)folders_.size());
    put16(t, (uint32_t)files_.size());
    put16(t, 0); // no reserved areas, no previous or next cabinet
    put16(t, set_id);
    put16(t, 0); // first cabinet of its set
    for (const folder_info &f : folders_) {
        put32(t, (uint32_t)f.start);
        put16(t, f.blocks);
        put16(t, comp_type_);
    }
    for (size_t i = 0; i < files_.size(); i++) {
        const cab_entry &f = files_[i];
        put32(t, f.size);
        put32(t, offset_in_folder_[i]);
        put16(t, folder_of_[i]);
        put16(t, f.date);
        put16(t, f.time);
        put16(t, f.attribs);
        t.insert(t.end(), f.name.begin(), f.name.end());
        t.push_back(0);
    }
    if (!failed_ && (fflush(out_) != 0 || fseeko(out_, (off_t)base_, SEEK_SET) != 0 ||
                     fwrite(t.data(), 1, t.size(), out_) != t.size() || fflush(out_) != 0)) {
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
