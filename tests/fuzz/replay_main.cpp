// replay_main.cpp - runs the fuzz targets without libFuzzer.
//
//   fdi_fuzz_replay TARGET PATH...            each file (or every file of each
//                                             directory) once
//   fdi_fuzz_replay TARGET --mutate N [--seed S] [--builtin] [--cabs DIR] PATH...
//                                             N deterministic mutations of the
//                                             seeds: the given files, plus the
//                                             writers' cabinets (--builtin) and
//                                             a cabinet directory (--cabs)
//   fdi_fuzz_replay --write-seeds OUT [--cabs DIR]
//                                             writes OUT/<target>/<seed> for
//                                             libFuzzer (run.sh)
//   fdi_fuzz_replay --smoke N --cabs DIR --regressions DIR [--max-seconds T]
//                   [--corpus DIR [--corpus-seconds T]]
//                                             every target: its regression files
//                                             (named <target>-*), its corpus
//                                             (DIR/<target>/, the campaign's),
//                                             each of its seeds, then N
//                                             mutations of them (CTest)
//
// TARGET is cab, stored, mszip, lzx, quantum, lzx_compress, mszip_compress,
// names, pe or extract. The same seed always gives
// the same inputs, so a failure here reproduces by rerunning the command;
// the failing input is also written to crash-<target>-<iteration>.bin in the
// current directory (or --crash-dir) before the process dies. The same
// source builds as a 32-bit Windows program too (tests/fuzz/CMakeLists.txt),
// which the host suite runs under Wine.
//
// FDI_FUZZ_VERBOSE=1 makes the targets say what each input did (blocks
// decoded, FDICopy's result, what libmspack made of it); FDI_FUZZ_DUMP=PATH
// writes both outputs of a libmspack mismatch to PATH.ours / PATH.mspack.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "samples.h"
#include "testfs.h"

#if defined(_WIN32)
// The i686 Windows build has UBSan in trap mode and no sanitizer runtime: a
// failed check is an illegal instruction, which the C runtime turns into
// SIGILL for the handler below.
#define FDI_FUZZ_TRAP_ONLY 1
#else
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// The input being run, saved by the crash handlers.
const blob *current_input;
char crash_path[1024];

void save_current_input() {
    if (!current_input || !crash_path[0]) return;
    int fd = open(crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    if (fd < 0) return;
    const uint8_t *p = current_input->data();
    size_t n = current_input->size();
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) break;
        p += w;
        n -= (size_t)w;
    }
    close(fd);
    static const char msg[] = "fdi_fuzz_replay: input saved to ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, crash_path, strlen(crash_path));
    (void)!write(2, "\n", 1);
    crash_path[0] = 0;
}

void on_signal(int sig) {
#if defined(FDI_FUZZ_TRAP_ONLY)
    if (sig == SIGILL) {
        static const char msg[] = "fdi_fuzz_replay: illegal instruction: a UBSan check failed\n";
        (void)!write(2, msg, sizeof msg - 1);
    }
#endif
    save_current_input();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_crash_handlers() {
#if !defined(FDI_FUZZ_TRAP_ONLY)
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);
    signal(SIGBUS, on_signal);
#endif
    for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGILL}) signal(sig, on_signal);
}

std::string crash_dir = ".";

void run_input(const fuzz_target &t, const blob &in, const std::string &label) {
    current_input = &in;
    snprintf(crash_path, sizeof crash_path, "%s/crash-%s-%s.bin", crash_dir.c_str(), t.name, label.c_str());
    t.run(in.data(), in.size());
    current_input = nullptr;
    crash_path[0] = 0;
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files of a path: itself, or the regular files of a directory, sorted.
std::vector<std::string> expand(const std::string &path) {
    std::vector<std::string> out;
    if (!is_dir(path)) {
        out.push_back(path);
        return out;
    }
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n[0] == '.' || is_dir(path + "/" + n)) continue;
            out.push_back(path + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The cabinet target is about structure, not long streams: big cabinets
// (the sample that expands to 14 MB, the writers' multi-frame folders) run
// through it once each, whole, but are not mutated (nor given to
// libFuzzer), which keeps it fast; the decoder targets mutate their folders
// cut to a few blocks.
bool too_slow_to_mutate(const fuzz_target &t, const named_blob &c) {
    return t.seeds == seeds_cabinets && (c.name.compare(0, 15, "large-files-cab") == 0 || c.data.size() > 16384);
}

// The writers' cabinets (when asked for) and those of a directory, made and
// read once for all targets.
std::vector<named_blob> seed_cabinets(bool builtin, const std::string &cabs_dir) {
    std::vector<named_blob> cabs;
    if (builtin) cabs = builtin_cabinets();
    if (!cabs_dir.empty()) {
        std::vector<named_blob> more = directory_cabinets(cabs_dir);
        cabs.insert(cabs.end(), more.begin(), more.end());
    }
    return cabs;
}

std::vector<named_blob> seeds_for(const fuzz_target &t, const std::vector<named_blob> &cabs) {
    switch (t.seeds) {
    case seeds_cabinets: return cabs;
    case seeds_folders: return decoder_seeds(t.method, cabs);
    case seeds_compress: return compress_seeds(t.run == fuzz_lzx_compress);
    case seeds_names: return name_seeds();
    case seeds_pe: return pe_seeds();
    case seeds_shapes:
#ifndef FDI_FUZZ_NO_EXTRACT
        return shape_seeds();
#else
        break;
#endif
    }
    return {};
}

// splitmix64: tiny, and the same sequence everywhere.
struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? (size_t)(next() % n) : 0; }
};

void mutate(blob &b, rng &r, const std::vector<blob> &pool) {
    static const uint8_t interesting8[] = {0, 1, 2, 0x7f, 0x80, 0xfe, 0xff};
    static const uint16_t interesting16[] = {0, 1, 2, 0xff, 0x100, 0x7fff, 0x8000, 0xfffd, 0xfffe, 0xffff};
    for (size_t k = 1 + r.below(4); k > 0; k--) {
        size_t n = b.size();
        switch (r.below(10)) {
        case 0:
            if (n) b[r.below(n)] ^= (uint8_t)(1u << r.below(8));
            break;
        case 1:
            if (n) b[r.below(n)] = (uint8_t)r.next();
            break;
        case 2:
            if (n) b[r.below(n)] = interesting8[r.below(sizeof interesting8)];
            break;
        case 3: {
            size_t at = r.below(n + 1), len = 1 + r.below(16);
            blob ins(len);
            for (auto &c : ins) c = (uint8_t)r.next();
            b.insert(b.begin() + at, ins.begin(), ins.end());
            break;
        }
        case 4:
            if (n) {
                size_t at = r.below(n), len = 1 + r.below(std::min<size_t>(64, n - at));
                b.erase(b.begin() + at, b.begin() + at + len);
            }
            break;
        case 5:
            b.resize(r.below(n + 1));
            break;
        case 6:
            if (n > 2) {
                size_t from = r.below(n), to = r.below(n), len = 1 + r.below(std::min<size_t>(32, n - from));
                blob chunk(b.begin() + from, b.begin() + from + len);
                for (size_t i = 0; i < len && to + i < n; i++) b[to + i] = chunk[i];
            }
            break;
        case 7:
        case 8:
            if (n >= 2) {
                size_t at = r.below(n - 1);
                uint16_t v = interesting16[r.below(sizeof interesting16 / sizeof *interesting16)];
                if (r.below(4) == 0) v = (uint16_t)(v + r.below(9) - 4);
                b[at] = v & 0xff;
                b[at + 1] = v >> 8;
            }
            break;
        case 9: // splice with another seed
            if (!pool.empty()) {
                const blob &o = pool[r.below(pool.size())];
                size_t cut = r.below(n + 1), from = r.below(o.size() + 1);
                b.resize(cut);
                b.insert(b.end(), o.begin() + from, o.end());
            }
            break;
        }
    }
    if (b.size() > 200000) b.resize(200000);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The corpus the fuzzing campaign keeps (tests/fuzz/corpus/<target>/),
// each target's inputs in name order, within seconds_each per target on
// average, so that a large corpus or a slow machine cannot stretch the test
// run: every target first has seconds_each, then the time the quick ones
// left is shared among those that ran out of it, which go on where they
// stopped. The line for a target says when the time ran out before its last
// input. A directory named after no target fails the run, since its inputs
// would never be replayed.
bool replay_corpus(const std::string &dir, double seconds_each) {
    if (!is_dir(dir)) {
        printf("no corpus at %s: skipped\n", dir.c_str());
        return true;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && is_dir(dir + "/" + e->d_name)) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    struct corpus {
        const fuzz_target *target;
        std::vector<std::string> files;
        size_t done;
        double seconds;
    };
    std::vector<corpus> corpora;
    bool ok = true;
    for (const std::string &name : names) {
        if (const fuzz_target *t = find_target(name)) {
            corpora.push_back({t, expand(dir + "/" + name), 0, 0});
        } else {
            fprintf(stderr, "%s/%s: no fuzz target of that name\n", dir.c_str(), name.c_str());
            ok = false;
        }
    }
    // Runs c's inputs from where it stopped until it has had share seconds
    // more (no limit when share is 0).
    auto run = [](corpus &c, double share) {
        double t0 = now();
        while (c.done < c.files.size() && !(share > 0 && now() - t0 > share)) {
            const std::string &f = c.files[c.done++];
            run_input(*c.target, testfs::read_all(f), "corpus-" + f.substr(f.rfind('/') + 1));
        }
        c.seconds += now() - t0;
    };
    double start = now();
    size_t unfinished = 0;
    for (corpus &c : corpora) {
        run(c, seconds_each);
        unfinished += c.done < c.files.size();
    }
    for (corpus &c : corpora) {
        if (c.done == c.files.size()) continue;
        double left = seconds_each * (double)corpora.size() - (now() - start);
        if (left <= 0) break;
        run(c, left / (double)unfinished--);
    }
    for (const corpus &c : corpora)
        printf("%-8s %zu of %zu corpus inputs in %.1f s%s\n", c.target->name, c.done, c.files.size(), c.seconds,
               c.done < c.files.size() ? " - stopped at the time limit" : "");
    fflush(stdout);
    return ok;
}

// Runs every seed once, then n mutations; stops early (and says so) once
// max_seconds have passed, so a slow machine cannot hang a test run.
void mutation_run(const fuzz_target &t, const std::vector<named_blob> &seeds, long n, uint64_t seed,
                  double max_seconds) {
    std::vector<blob> pool;
    for (auto &s : seeds)
        if (!too_slow_to_mutate(t, s)) pool.push_back(s.data);
    double t0 = now();
    for (auto &s : seeds) run_input(t, s.data, "seed-" + s.name);
    double seeds_dt = now() - t0;
    rng r{seed ^ (uint64_t)t.name[0] << 32};
    long i = 0;
    for (; i < n && !pool.empty(); i++) {
        if (max_seconds > 0 && (i & 15) == 0 && now() - t0 > max_seconds) break;
        blob b = pool[r.below(pool.size())];
        mutate(b, r, pool);
        run_input(t, b, std::to_string(i));
    }
    double dt = now() - t0;
    printf("%-8s %zu seeds in %.1f s, %ld mutations in %.1f s (%.0f/s)%s\n", t.name, seeds.size(), seeds_dt, i,
           dt - seeds_dt, i / (dt > seeds_dt ? dt - seeds_dt : 1),
           pool.empty() ? " - no seed small enough to mutate" : i < n ? " - stopped at the time limit" : "");
    fflush(stdout);
}

void write_blob(const std::string &path, const blob &b) {
    if (!testfs::write_file(path, b)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(2);
    }
}

int usage() {
    fprintf(stderr,
            "usage: fdi_fuzz_replay TARGET PATH...\n"
            "       fdi_fuzz_replay TARGET --mutate N [--seed S] [--builtin] [--cabs DIR] [PATH...]\n"
            "       fdi_fuzz_replay --write-seeds OUT [--cabs DIR]\n"
            "       fdi_fuzz_replay --smoke N [--cabs DIR] [--regressions DIR] [--max-seconds T]\n"
            "                       [--corpus DIR [--corpus-seconds T]]\n"
            "targets: cab stored mszip lzx quantum lzx_compress mszip_compress names pe extract\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    install_crash_handlers();
    std::string first = argv[1];
    long mutations = -1, smoke = -1;
    uint64_t seed = 1;
    bool builtin = false;
    double max_seconds = 0, corpus_seconds = 0;
    std::string cabs_dir, regressions, write_seeds, corpus;
    std::vector<std::string> paths;
    for (int i = first[0] == '-' ? 1 : 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) exit(usage());
            return argv[++i];
        };
        if (a == "--mutate") mutations = atol(value().c_str());
        else if (a == "--seed") seed = strtoull(value().c_str(), nullptr, 0);
        else if (a == "--builtin") builtin = true;
        else if (a == "--cabs") cabs_dir = value();
        else if (a == "--regressions") regressions = value();
        else if (a == "--max-seconds") max_seconds = atof(value().c_str());
        else if (a == "--crash-dir") crash_dir = value();
        else if (a == "--corpus") corpus = value();
        else if (a == "--corpus-seconds") corpus_seconds = atof(value().c_str());
        else if (a == "--write-seeds") write_seeds = value();
        else if (a == "--smoke") smoke = atol(value().c_str());
        else if (a[0] == '-') return usage();
        else paths.push_back(a);
    }

    // The sample corpus joins the seeds wherever it is found.
    if (cabs_dir.empty()) cabs_dir = samples::dir();
    if (cabs_dir.empty() && smoke >= 0)
        printf("smoke: no sample cabinets (set PELLOR_SAMPLES): seeds are the writers' cabinets only\n");

    if (!write_seeds.empty()) {
        std::error_code ec;
        std::filesystem::create_directory(write_seeds, ec);
        std::vector<named_blob> cabs = seed_cabinets(true, cabs_dir);
        for (const fuzz_target &t : fuzz_targets()) {
            std::string dir = write_seeds + "/" + t.name;
            std::filesystem::create_directory(dir, ec);
            size_t written = 0;
            for (auto &s : seeds_for(t, cabs)) {
                if (too_slow_to_mutate(t, s)) continue;
                write_blob(dir + "/" + s.name, s.data);
                written++;
            }
            printf("%-8s %zu seeds in %s\n", t.name, written, dir.c_str());
        }
        return 0;
    }

    if (smoke >= 0) {
        if (!cabs_dir.empty() && !is_dir(cabs_dir)) printf("no sample cabinets at %s: skipped\n", cabs_dir.c_str());
        // Regression files first: they are named <target>-<what>.
        std::vector<std::string> files;
        if (!regressions.empty()) files = expand(regressions);
        for (const fuzz_target &t : fuzz_targets()) {
            std::string prefix = std::string(t.name) + "-";
            long ran = 0;
            for (const std::string &f : files) {
                std::string base = f.substr(f.rfind('/') + 1);
                if (base.compare(0, prefix.size(), prefix) != 0) continue;
                run_input(t, testfs::read_all(f), "regression");
                ran++;
            }
            if (ran) printf("%-8s %ld regression inputs\n", t.name, ran);
        }
        if (!corpus.empty() && !replay_corpus(corpus, corpus_seconds)) return 1;
        std::vector<named_blob> cabs = seed_cabinets(true, cabs_dir);
        // Time a target leaves unused goes to the ones after it.
        double start = now();
        size_t left = fuzz_targets().size();
        for (const fuzz_target &t : fuzz_targets()) {
            double share = max_seconds > 0 ? (max_seconds - (now() - start)) / (double)left-- : 0;
            mutation_run(t, seeds_for(t, cabs), smoke, seed, max_seconds > 0 && share < 1 ? 1 : share);
        }
        return 0;
    }

    const fuzz_target *t = find_target(first);
    if (!t) return usage();
    std::vector<named_blob> inputs;
    for (const std::string &p : paths)
        for (const std::string &f : expand(p)) inputs.push_back({f.substr(f.rfind('/') + 1), testfs::read_all(f)});
    if (mutations < 0) {
        if (inputs.empty()) return usage();
        for (auto &in : inputs) {
            run_input(*t, in.data, "replay");
            printf("%s: ok\n", in.name.c_str());
        }
        return 0;
    }
    std::vector<named_blob> seeds = seeds_for(*t, seed_cabinets(builtin, cabs_dir));
    seeds.insert(seeds.end(), inputs.begin(), inputs.end());
    mutation_run(*t, seeds, mutations, seed, max_seconds);
    return 0;
}
