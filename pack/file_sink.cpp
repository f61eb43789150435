// file_sink.cpp - see file_sink.h.
#include "file_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

namespace {

// Appends are held back until a write would pass 1 MiB.
constexpr size_t held_most = 1 << 20;

// Short writes are retried from where they stopped, and EINTR is retried too; a zero-byte write
// counts as failure, so the loop cannot spin forever.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

bool file_sink::create(const std::string &output, std::string &error) {
    size_t slash = output.rfind('/');
    // The temporary name sits in the output's folder, so the later rename stays on one file
    // system. With no slash, the current directory is used.
    path_ = (slash == std::string::npos ? "" : output.substr(0, slash + 1)) + temp_prefix + "XXXXXX";
    // mkostemp replaces the six X's in place and creates the file with mode 0600.
    int fd = mkostemp(&path_[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file beside " + output + ": " + strerror(errno);
        path_.clear();
        return false;
    }
    fd_ = fd;
    held_.reserve(held_most);
    return true;
}

bool file_sink::flush() const {
    if (held_.empty()) return true;
    bool ok = write_all(fd_, held_.data(), held_.size());
    held_.clear();
    return ok;
}

bool file_sink::append(const uint8_t *p, size_t n) {
    // Held bytes go out before the new ones, which keeps the file in order. Example: with 900 KiB
    // held, a 200 KiB append writes the 900 KiB, then holds the 200 KiB.
    if (held_.size() + n > held_most && !flush()) return false;
    if (n >= held_most) return write_all(fd_, p, n);
    held_.insert(held_.end(), p, p + n);
    return true;
}

// Flushing first puts every appended byte in the file before this overwrite; pwrite leaves the
// file offset alone, so later appends still land at the end.
bool file_sink::write_at(uint64_t pos, const uint8_t *p, size_t n) {
    if (!flush()) return false;
    while (n > 0) {
        ssize_t w = pwrite(fd_, p, n, (off_t)pos);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
        pos += (uint64_t)w;
    }
    return true;
}

// The count returned is short at end of file or on error, and 0 when the flush fails.
size_t file_sink::read_at(uint64_t pos, uint8_t *buf, size_t n) const {
    if (!flush()) return 0;
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd_, buf + done, n - done, (off_t)(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (size_t)r;
    }
    return done;
}

bool file_sink::finish(mode_t mode, std::string &error) {
    // The mode is set and the data synced before the rename, so the final name never shows a file
    // with the wrong mode or unsynced contents.
    if (!flush() || fchmod(fd_, mode) != 0 || fsync(fd_) != 0) {
        error = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool file_sink::commit(const std::string &output, std::string &error) {
    if (::close(fd_) != 0) {
        fd_ = -1;
        error = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    // Reset even after a failed close, so discard never closes the descriptor twice.
    fd_ = -1;
    if (rename(path_.c_str(), output.c_str()) != 0) {
        error = "cannot write " + output + ": " + strerror(errno);
        return false;
    }
    committed_ = true;
    // Some file systems cannot sync a folder; the package is in place
    // either way.
    size_t slash = output.rfind('/');
    // Examples: "pkg.exe" gives ".", "/pkg.exe" gives "/", "out/pkg.exe" gives "out".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

void file_sink::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_.clear();
    // After commit the temporary name no longer belongs to this file, so it is left alone.
    if (!committed_ && !path_.empty()) unlink(path_.c_str());
    path_.clear();
}

} // namespace pack
