// lzx_compress_bench - our LZX compressor beside wimlib's LZX compressor,
// zlib and xz, on the same bytes in the same run.
//
//   lzx_compress_bench [--only NAME[,NAME...]] PATH...
//   lzx_compress_bench --stream BITS[-fast] FILE|-
//
// Each PATH is a file or a directory (its regular files in name order); all
// are joined into one input, compressed as one stream: one cabinet folder
// for our compressor, 2 MiB chunks (each with its own window) for wimlib,
// one gzip or xz stream. Every engine runs in a child process of its own, so
// its peak memory is its own: the table shows the growth of the peak
// resident size over the start of compression, less the compressed output
// the engine kept. Every output is decompressed and compared with the input
// after the timed part; a mismatch fails the run. Rates are input bytes per
// second of CPU time (user and system) spent compressing.
//
// --stream compresses one file (or standard input) too big to hold, read in
// pieces, with our compressor only, starting a folder whenever one is full.
// Each data block is decoded as it comes out and the CRC-32 of the decoded
// bytes compared with that of the input; the decoding is not timed.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wimlib.h>
#include <zlib.h>

#include <algorithm>
#include <time.h>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "decoder.h"
#include "lzx_compress.h"

namespace {

typedef std::vector<uint8_t> bytes;

bool read_file(const std::string &path, bytes &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool read_path(const std::string &path, bytes &out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return read_file(path, out);
    DIR *d = opendir(path.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string p = path + "/" + e->d_name;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (!read_file(path + "/" + n, out)) return false;
    return true;
}

// kB from a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kb(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long v = 0;
    size_t k = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, k) == 0) v = atol(line + k);
    fclose(f);
    return v;
}

// CPU time of this process: the build machine's cores are shared, so wall
// time would measure the other load as much as the compressor.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// What a run reports to the parent.
struct result {
    uint64_t out_bytes;
    double seconds;
    double work_mib;
    int verified; // 1 same bytes, 0 mismatch
    char note[64];
};

struct engine {
    std::string name;
    // Compresses `in`, keeping what is needed to verify; returns the
    // compressed size. `verify` then checks it.
    std::function<uint64_t(const bytes &in)> compress;
    std::function<bool(const bytes &in)> verify;
};

// ---- ours --------------------------------------------------------------

engine pellor(unsigned wb, pcomp::lzx_level level, const char *name) {
    struct store {
        std::vector<bytes> payloads;
        std::vector<uint32_t> sizes;
        uint16_t type = 0;
    };
    auto s = std::make_shared<store>();
    engine e;
    e.name = name;
    e.compress = [=](const bytes &in) {
        pcomp::lzx_options o;
        o.window_bits = wb;
        o.level = level;
        uint64_t total = 0;
        auto c = pcomp::lzx_compressor::create(o, [&](const uint8_t *p, uint32_t n, uint32_t uncomp) {
            s->payloads.emplace_back(p, p + n);
            s->sizes.push_back(uncomp);
            total += n;
        });
        s->type = c->comp_type();
        const size_t piece = 1 << 20;
        for (size_t at = 0; at < in.size(); at += piece) {
            if (c->folder_bytes() + std::min(piece, in.size() - at) > pcomp::lzx_max_folder_bytes) c->finish_folder();
            c->feed(in.data() + at, std::min(piece, in.size() - at));
        }
        c->finish_folder();
        return total;
    };
    e.verify = [=](const bytes &in) {
        const fdi::decoder_ops &ops = fdi::lzx_ops;
        std::vector<uint8_t> state(ops.state_size(s->type));
        bytes buf;
        size_t at = 0;
        uint64_t folder = 0;
        for (size_t i = 0; i < s->payloads.size(); i++) {
            if (folder == 0) ops.reset(state.data(), s->type);
            buf = s->payloads[i];
            buf.resize(buf.size() + fdi::input_slack, 0);
            const uint8_t *out;
            if (ops.decode(state.data(), buf.data(), (uint32_t)s->payloads[i].size(), s->sizes[i], &out) != 0) return false;
            if (at + s->sizes[i] > in.size() || memcmp(out, in.data() + at, s->sizes[i]) != 0) return false;
            at += s->sizes[i];
            folder += s->sizes[i];
            if (s->sizes[i] < 32768 || folder == pcomp::lzx_max_folder_bytes) folder = 0;
        }
        return at == in.size();
    };
    return e;
}

// ---- wimlib ----------------------------------------------------------------

engine wimlib(unsigned level, const char *name) {
    const size_t chunk = 2u << 20;
    auto chunks = std::make_shared<std::vector<bytes>>(); // empty: stored
    engine e;
    e.name = name;
    e.compress = [=](const bytes &in) {
        wimlib_compressor *c = nullptr;
        if (wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_LZX, chunk, level, &c) != 0) return (uint64_t)0;
        bytes out(chunk);
        uint64_t total = 0;
        for (size_t at = 0; at < in.size(); at += chunk) {
            size_t n = std::min(chunk, in.size() - at);
            size_t got = wimlib_compress(in.data() + at, n, out.data(), n - 1, c);
            chunks->emplace_back(out.begin(), out.begin() + got);
            total += got ? got : n;
        }
        wimlib_free_compressor(c);
        return total;
    };
    e.verify = [=](const bytes &in) {
        wimlib_decompressor *d = nullptr;
        if (wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, chunk, &d) != 0) return false;
        bytes out(chunk);
        bool ok = true;
        size_t at = 0;
        for (const bytes &c : *chunks) {
            size_t n = std::min(chunk, in.size() - at);
            if (!c.empty()) {
                if (wimlib_decompress(c.data(), c.size(), out.data(), n, d) != 0 ||
                    memcmp(out.data(), in.data() + at, n) != 0)
                    ok = false;
            }
            at += n;
        }
        wimlib_free_decompressor(d);
        return ok && at == in.size();
    };
    return e;
}

// ---- zlib and xz -------------------------------------------------------------

engine gzip9() {
    auto out = std::make_shared<bytes>();
    engine e;
    e.name = "gzip -9 (zlib)";
    e.compress = [=](const bytes &in) {
        out->resize(deflateBound(nullptr, in.size()) + 64);
        z_stream z;
        memset(&z, 0, sizeof z);
        deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<uint8_t *>(in.data());
        z.avail_in = (uInt)in.size();
        z.next_out = out->data();
        z.avail_out = (uInt)out->size();
        deflate(&z, Z_FINISH);
        out->resize(z.total_out);
        deflateEnd(&z);
        return (uint64_t)out->size();
    };
    e.verify = [=](const bytes &in) {
        bytes back(in.size());
        z_stream z;
        memset(&z, 0, sizeof z);
        inflateInit2(&z, 31);
        z.next_in = out->data();
        z.avail_in = (uInt)out->size();
        z.next_out = back.data();
        z.avail_out = (uInt)back.size();
        int r = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        return r == Z_STREAM_END && back == in;
    };
    return e;
}

engine xz6() {
    auto out = std::make_shared<bytes>();
    engine e;
    e.name = "xz -6 (liblzma)";
    e.compress = [=](const bytes &in) {
        out->resize(lzma_stream_buffer_bound(in.size()));
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_easy_encoder(&z, 6, LZMA_CHECK_CRC64) != LZMA_OK) return (uint64_t)0;
        z.next_in = in.data();
        z.avail_in = in.size();
        z.next_out = out->data();
        z.avail_out = out->size();
        while (lzma_code(&z, LZMA_FINISH) == LZMA_OK) {
        }
        out->resize(z.total_out);
        lzma_end(&z);
        return (uint64_t)out->size();
    };
    e.verify = [=](const bytes &in) {
        bytes back(in.size());
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&z, UINT64_MAX, 0) != LZMA_OK) return false;
        z.next_in = out->data();
        z.avail_in = out->size();
        z.next_out = back.data();
        z.avail_out = back.size();
        lzma_ret r;
        while ((r = lzma_code(&z, LZMA_FINISH)) == LZMA_OK) {
        }
        lzma_end(&z);
        return r == LZMA_STREAM_END && back == in;
    };
    return e;
}

// Runs one engine in a child; false when the child failed.
bool run(const engine &e, const bytes &in, result &r) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        result res;
        memset(&res, 0, sizeof res);
        long base_kb = status_kb("VmRSS:");
        double t0 = cpu_seconds();
        res.out_bytes = e.compress(in);
        res.seconds = cpu_seconds() - t0;
        long peak_kb = status_kb("VmHWM:");
        res.work_mib = ((double)(peak_kb - base_kb) * 1024 - (double)res.out_bytes) / (1 << 20);
        res.verified = e.verify(in) ? 1 : 0;
        ssize_t w = write(fd[1], &res, sizeof res);
        _exit(w == (ssize_t)sizeof res ? 0 : 1);
    }
    close(fd[1]);
    ssize_t got = read(fd[0], &r, sizeof r);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == (ssize_t)sizeof r && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --stream: see the top of the file.
int stream(const char *mode, const char *path) {
    char *tail;
    unsigned wb = (unsigned)strtoul(mode, &tail, 10);
    pcomp::lzx_options o;
    o.window_bits = wb;
    o.level = strcmp(tail, "-fast") == 0 ? pcomp::lzx_level::fast : pcomp::lzx_level::best;
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    const fdi::decoder_ops &ops = fdi::lzx_ops;
    std::vector<uint8_t> state, buf;
    uint64_t folder = 0, out_bytes = 0, in_bytes = 0;
    uLong crc_in = crc32(0, nullptr, 0), crc_out = crc_in;
    bool ok = true;
    double untimed = 0;
    const uint16_t type = (uint16_t)(3 | wb << 8);
    auto c = pcomp::lzx_compressor::create(o, [&](const uint8_t *p, uint32_t n, uint32_t uncomp) {
        double t0 = cpu_seconds();
        if (folder == 0) {
            state.assign(ops.state_size(type), 0);
            ops.reset(state.data(), type);
        }
        buf.assign(p, p + n);
        buf.resize(n + fdi::input_slack, 0);
        const uint8_t *out;
        if (ops.decode(state.data(), buf.data(), n, uncomp, &out) != 0) ok = false;
        else crc_out = crc32(crc_out, out, uncomp);
        out_bytes += n;
        folder += uncomp;
        if (uncomp < 32768 || folder == pcomp::lzx_max_folder_bytes) folder = 0;
        untimed += cpu_seconds() - t0;
    });
    if (!c) return 2;
    std::vector<uint8_t> piece(1 << 20);
    double t0 = cpu_seconds();
    size_t n;
    while ((n = fread(piece.data(), 1, piece.size(), f)) > 0) {
        if (c->folder_bytes() + n > pcomp::lzx_max_folder_bytes) c->finish_folder();
        c->feed(piece.data(), n);
        crc_in = crc32(crc_in, piece.data(), (uInt)n);
        in_bytes += n;
    }
    c->finish_folder();
    double secs = cpu_seconds() - t0 - untimed;
    if (f != stdin) fclose(f);
    ok = ok && crc_in == crc_out;
    printf("LZX:%u %s: %llu bytes in, %llu folders, %llu bytes of payload, %.2f MB/s%s\n", wb,
           o.level == pcomp::lzx_level::fast ? "fast" : "best", (unsigned long long)in_bytes,
           (unsigned long long)c->stats().folders, (unsigned long long)out_bytes, (double)in_bytes / 1e6 / secs,
           ok ? "" : " FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--stream") == 0) return stream(argv[2], argv[3]);
    std::vector<std::string> only, paths;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) {
        fprintf(stderr, "usage: lzx_compress_bench [--only NAME,...] PATH...\n"
                        "       lzx_compress_bench --stream BITS[-fast] FILE|-\n"
                        "names: lzx21, lzx21-fast, lzx15, lzx15-fast, wimlib100, wimlib50, gzip9, xz6\n");
        return 2;
    }
    bytes in;
    for (const std::string &p : paths)
        if (!read_path(p, in)) {
            fprintf(stderr, "cannot read %s\n", p.c_str());
            return 1;
        }

    struct named {
        const char *key;
        engine e;
    };
    std::vector<named> all = {
        {"lzx21", pellor(21, pcomp::lzx_level::best, "Pellor LZX:21 best")},
        {"lzx21-fast", pellor(21, pcomp::lzx_level::fast, "Pellor LZX:21 fast")},
        {"lzx15", pellor(15, pcomp::lzx_level::best, "Pellor LZX:15 best")},
        {"lzx15-fast", pellor(15, pcomp::lzx_level::fast, "Pellor LZX:15 fast")},
        {"wimlib100", wimlib(100, "wimlib LZX level 100, 2 MiB chunks")},
        {"wimlib50", wimlib(50, "wimlib LZX level 50, 2 MiB chunks")},
        {"gzip9", gzip9()},
        {"xz6", xz6()},
    };
    printf("input: %zu bytes\n\n", in.size());
    printf("| compressor | compressed bytes | %% of input | MB/s | memory MiB |\n|---|---|---|---|---|\n");
    fflush(stdout);
    bool ok = true;
    for (const named &n : all) {
        if (!only.empty() && std::find(only.begin(), only.end(), n.key) == only.end()) continue;
        result r;
        if (!run(n.e, in, r) || !r.verified) {
            printf("| %s | FAILED |||\n", n.e.name.c_str());
            ok = false;
            continue;
        }
        printf("| %s | %llu | %.2f | %.2f | %.1f |\n", n.e.name.c_str(), (unsigned long long)r.out_bytes,
               100.0 * (double)r.out_bytes / (double)in.size(), (double)in.size() / 1e6 / r.seconds, r.work_mib);
        fflush(stdout);
    }
    return ok ? 0 : 1;
}
