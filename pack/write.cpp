// write.cpp - writing a package: the stub, then the cabinet of the files
// read once each, or a cabinet given whole (see pack.h).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>

#include "pack.h"
#include "posix_io.h"

namespace pack {

namespace {

// How a file changed between two looks at it, the way writing to it or
// replacing it shows; empty when it did not.
std::string change_between(const struct stat &a, const struct stat &b) {
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return "another file took its name";
    if (a.st_size != b.st_size)
        return thousands((uint64_t)a.st_size) + " bytes before, " + thousands((uint64_t)b.st_size) + " now";
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
        return "its modification time moved";
    if (a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec)
        return "its change time moved";
    return "";
}

// The set ID's digest: a CRC-32 over the method's name, then each entry's
// name and a record of its CRC-32, size, date and time, and attributes.
uint32_t digest_start(const pcomp::method &m) {
    std::string name = pcomp::method_name(m);
    return (uint32_t)crc32(0, (const Bytef *)name.data(), (uInt)name.size());
}

uint32_t digest_add(uint32_t digest, const entry &e) {
    uint8_t rec[16];
    uint32_t vals[4] = {e.crc, e.stored.size, (uint32_t)e.stored.date << 16 | e.stored.time, e.stored.attribs};
    memcpy(rec, vals, sizeof rec);
    digest = (uint32_t)crc32(digest, (const Bytef *)e.stored.name.data(), (uInt)e.stored.name.size());
    return (uint32_t)crc32(digest, rec, sizeof rec);
}

} // namespace

size_t memory::read_at(uint64_t pos, uint8_t *buf, size_t n) const {
    if (pos >= b_.size()) return 0;
    if (n > b_.size() - pos) n = (size_t)(b_.size() - pos);
    memcpy(buf, b_.data() + pos, n);
    return n;
}

unsigned processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return (unsigned)CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1;
}

uint16_t set_id(const pcomp::method &m, const std::vector<entry> &entries) {
    uint32_t digest = digest_start(m);
    for (const entry &e : entries) digest = digest_add(digest, e);
    return (uint16_t)(digest ^ digest >> 16);
}

namespace {

// The entries' files, each read once, exactly the size the checks saw, its
// CRC-32 taken on the way. On several threads files of different folders
// are read at once: each call keeps to its own entry, buffer and message.
class entry_files : public pcomp::file_source {
public:
    explicit entry_files(std::vector<entry> &entries) : entries_(entries), errors_(entries.size()) {}

    bool read(size_t i, const std::function<bool(const uint8_t *, size_t)> &feed) override {
        entry &e = entries_[i];
        // The file as the checks saw it, before and after its bytes are
        // read: anything written meanwhile would go in torn. What took its
        // place since may be a pipe or a device, which must not block.
        struct stat before, after;
        int fd = posix_io::open_regular(e.path.c_str(), &before);
        if (fd < 0 && errno == EINVAL)
            return fail(i, e.path + " changed while it was packed (it is no longer a regular file); pack again when "
                               "nothing writes to it");
        if (fd < 0) return fail(i, "cannot read " + e.path + ": " + strerror(errno));
        std::string changed = change_between(e.st, before);
        thread_local std::vector<uint8_t> buf;
        buf.resize(1 << 20);
        uint64_t got = 0;
        uint32_t crc = (uint32_t)crc32(0, nullptr, 0);
        bool more = true;
        while (changed.empty() && more && got < e.stored.size) {
            size_t want = e.stored.size - got < buf.size() ? (size_t)(e.stored.size - got) : buf.size();
            ssize_t n = ::read(fd, buf.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return fail(i, "cannot read " + e.path + ": " + strerror(err));
            }
            if (n == 0) break;
            crc = (uint32_t)crc32(crc, buf.data(), (uInt)n);
            got += (uint64_t)n;
            done_ += (uint64_t)n;
            more = feed(buf.data(), (size_t)n);
        }
        if (changed.empty() && more && fstat(fd, &after) == 0) changed = change_between(before, after);
        ::close(fd);
        if (!more) return false; // the writer stopped: not this file's fault
        if (changed.empty() && got != e.stored.size)
            changed = thousands(e.stored.size) + " bytes before, " + thousands(got) + " read";
        if (!changed.empty())
            return fail(i, e.path + " changed while it was packed (" + changed +
                               "); pack again when nothing writes to it");
        e.crc = crc;
        return true;
    }

    // Bytes read so far, on every thread.
    uint64_t done() const { return done_; }

    // Why the first file that failed did, in the entries' order.
    std::string first_error() const {
        for (const std::string &m : errors_)
            if (!m.empty()) return m;
        return "cannot read the files";
    }

private:
    bool fail(size_t i, std::string message) {
        errors_[i] = std::move(message);
        return false;
    }

    std::vector<entry> &entries_;
    std::vector<std::string> errors_;
    std::atomic<uint64_t> done_{0};
};

} // namespace

outcome write_package(const std::vector<uint8_t> &stub, std::vector<entry> &entries, const pcomp::method &m,
                      output_sink &out, const progress_fn &progress, written &result,
                      const pcomp::parallel &threads) {
    if (!out.append(stub.data(), stub.size()))
        return outcome::fail(failure::io, "cannot write " + out.name() + ": " + strerror(errno));
    std::vector<pcomp::cab_entry> stored;
    uint64_t total = 0;
    for (const entry &e : entries) {
        stored.push_back(e.stored);
        total += e.stored.size;
    }
    // Made before the writer, whose threads read through it until the
    // writer is gone.
    entry_files files(entries);
    pcomp::cab_writer w(out, stub.size(), stored);
    w.set_parallel(threads);
    std::string error;
    if (!w.start(m, error)) return outcome::fail(failure::refused, error);
    std::function<void()> tick;
    if (progress) tick = [&] { progress(files.done(), w.coded(), w.written()); };
    if (!w.write_files(files, tick)) return outcome::fail(failure::io, files.first_error());
    if (!w.finish(set_id(m, entries), error))
        return outcome::fail(w.too_large() ? failure::refused : failure::io, error + "; nothing written");
    result.in_bytes = total;
    result.package_bytes = stub.size() + w.written();
    return outcome();
}

outcome write_appended(const std::vector<uint8_t> &stub, const given_cabinet &cab, output_sink &out) {
    if (!out.append(stub.data(), stub.size()) || !out.append(cab.bytes.data(), cab.bytes.size()))
        return outcome::fail(failure::io, "cannot write " + out.name() + ": " + strerror(errno));
    return outcome();
}

} // namespace pack
