// extract_fuzz.cpp - pellor-extract's extractor (programs/extractor.h)
// driven whole, on real files in a scratch directory: its callbacks, its
// outputs (several open at once, with write buffers past their budget and
// -p's files held in memory and in a temporary file past small bounds),
// sets, damaged folders, in each mode. The library's own targets cannot see
// a fault of the tool's callbacks; this one does.
//
// The input is one cabinet, or several joined by cab_separator, as for the
// cabinet target. The first is written as c.cab; each later one under the
// name the one before gives as its next cabinet (when that is a plain file
// name not taken yet), in another case of ASCII letters for some inputs,
// so that the lookup that ignores case is driven too.
//
// Each input runs listed, extracted, tested and piped. Besides the
// sanitizers, the checks:
//  - no descriptor is left open and no partial file stays registered for
//    the signal handler after a run;
//  - the files left on disk are exactly those the extractor did not report
//    failed, each of its declared size;
//  - where the extraction went through the whole set with every file whole
//    and no name twice, testing passes those same files, piping writes
//    exactly their contents in the order they were created, and listing
//    names them all.
#include "fuzz_targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cab_format.h"
#include "extractor.h"
#include "safename.h"
#include "testfs.h"

namespace {

// Kept larger sets of outputs out: a few kilobytes of input can declare
// gigabytes over shared bytes, which the disk would have to take.
constexpr uint64_t max_listed_bytes = 32u << 20;

struct recorder : extractor::listener {
    std::vector<std::pair<std::string, uint32_t>> created; // in order
    std::map<std::string, uint32_t> kept; // created and not failed since, with its size
    std::vector<extractor::failure> failures;
    std::vector<std::string> passed, names_listed;
    void listed(const std::string &name, uint32_t, uint16_t, uint16_t) override { names_listed.push_back(name); }
    void creating(const std::string &name, uint32_t size) override {
        created.push_back({name, size});
        kept[name] = size;
    }
    void intact(const std::string &name, uint32_t) override { passed.push_back(name); }
    void failed(const extractor::failure &f) override {
        failures.push_back(f);
        // A file that was made and then failed is removed; one that never
        // was (lost before its start, or at its entry, perhaps under the
        // name of another that was made) leaves that other alone.
        if (f.why != extractor::cause::create && !f.path.empty()) kept.erase(f.name);
    }
};

const std::string &scratch() {
    static std::string dir;
    if (dir.empty()) {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/pellor-fuzz-extract-XXXXXX";
        FUZZ_CHECK(mkdtemp(&tmpl[0]) != nullptr, "cannot make a scratch directory");
        dir = tmpl;
        atexit([] { testfs::remove_tree(dir); });
    }
    return dir;
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// Makes `dir` an empty folder; the folders here hold files alone.
void empty_folder(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    } else {
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0, "cannot make %s", dir.c_str());
    }
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The next cabinet's name a cabinet's header gives; empty when none.
std::string next_name(const uint8_t *b, size_t size) {
    cabfmt::layout l;
    if (!cabfmt::read_layout(b, size, l) || !(l.flags & cabfmt::flag_next_cabinet)) return "";
    size_t at = cabfmt::header_size;
    if (l.flags & cabfmt::flag_reserve_present) at += cabfmt::reserve_sizes_size + l.header_reserve;
    if (l.flags & cabfmt::flag_prev_cabinet)
        for (int i = 0; i < 2; i++) at += strlen(reinterpret_cast<const char *>(b + at)) + 1;
    return reinterpret_cast<const char *>(b + at);
}

uint64_t hash_of(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull ^ n;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h ^ (h >> 31);
}

struct result {
    extractor::outcome out;
    recorder heard;
};

result run_mode(extractor::mode m, const std::string &cab, const std::string &out_dir, int pipe_fd,
                const std::vector<std::string> &filters) {
    extractor::settings s;
    s.run_mode = m;
    s.out_dir = out_dir;
    s.filters = filters;
    // Small bounds, so that outputs past the buffers' budget write straight
    // through and -p's later files go to the temporary file.
    s.buffer_budget = 2 * extractor::buffer_size;
    s.pipe_memory = 3000;
    s.temp_dir = scratch() + "/tmp";
    s.pipe_fd = pipe_fd;
    result r;
    const int before = open_descriptors();
    r.out = extractor::run(s, cab, r.heard);
    FUZZ_CHECK(open_descriptors() == before, "descriptors open: %d before the run, %d after", before,
               open_descriptors());
    FUZZ_CHECK(extractor::partial_file_count() == 0, "%zu partial files still registered",
               extractor::partial_file_count());
    FUZZ_CHECK(r.heard.failures.size() == r.out.files_failed, "%zu failures told, %llu counted",
               r.heard.failures.size(), r.out.files_failed);
    return r;
}

} // namespace

int fuzz_extract(const uint8_t *data, size_t size) {
    const std::string root = scratch();
    const std::string in = root + "/in", out = root + "/out", tmp = root + "/tmp";
    for (const std::string &d : {in, out, tmp}) empty_folder(d);
    const uint64_t h = hash_of(data, size);

    // The cabinets of the set.
    std::vector<std::pair<const uint8_t *, size_t>> parts;
    size_t start = 0;
    for (size_t i = 0; i + sizeof cab_separator <= size;) {
        if (memcmp(data + i, cab_separator, sizeof cab_separator) == 0) {
            parts.push_back({data + start, i - start});
            i += sizeof cab_separator;
            start = i;
        } else {
            i++;
        }
    }
    parts.push_back({data + start, size - start});
    std::set<std::string> taken = {"c.cab"};
    std::string name = "c.cab";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) {
            name = next_name(parts[k - 1].first, parts[k - 1].second);
            if (name.empty() || CheckPlainFileName(name.c_str()) != 0 || taken.count(name)) break;
            taken.insert(name);
            if (h >> (k % 60) & 1)
                for (char &c : name) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        // A name the file system here cannot hold (longer than NAME_MAX
        // bytes) ends the set where it stands.
        if (!testfs::write_file(in + "/" + name, blob(parts[k].first, parts[k].first + parts[k].second))) {
            FUZZ_CHECK(k > 0, "cannot write %s", name.c_str());
            break;
        }
    }
    const std::string cab = in + "/c.cab";
    std::vector<std::string> filters;
    if ((h & 7) == 0) filters.push_back("*[a-m]*");

    result list = run_mode(extractor::mode::list, cab, out, 1, filters);
    if (list.out.listed_bytes > max_listed_bytes) return 0;

    result x = run_mode(extractor::mode::extract, cab, out, 1, filters);
    // What is on the disk is what did not fail, whole.
    const std::map<std::string, uint32_t> &kept = x.heard.kept;
    for (const extractor::failure &f : x.heard.failures)
        FUZZ_CHECK(f.remove_errno == 0, "%s could not be removed: errno %d", f.name.c_str(), f.remove_errno);
    std::set<std::string> on_disk = names_in(out);
    FUZZ_CHECK(on_disk.size() == kept.size(), "%zu files on disk, %zu kept", on_disk.size(), kept.size());
    for (const auto &k : kept) {
        struct stat st;
        FUZZ_CHECK(stat((out + "/" + k.first).c_str(), &st) == 0, "%s is missing", k.first.c_str());
        FUZZ_CHECK((uint64_t)st.st_size == k.second, "%s has %lld bytes of %u", k.first.c_str(),
                   (long long)st.st_size, k.second);
    }
    FUZZ_CHECK(x.out.files_ok == kept.size(), "%llu files counted whole, %zu kept", x.out.files_ok, kept.size());

    int pipe_fd = memfd_create("pipe", MFD_CLOEXEC);
    FUZZ_CHECK(pipe_fd >= 0, "memfd_create failed");
    result t = run_mode(extractor::mode::test, cab, out, 1, filters);
    result p = run_mode(extractor::mode::pipe, cab, out, pipe_fd, filters);
    FUZZ_CHECK(names_in(tmp).empty(), "-p left files in its temporary folder");

    // A clean extraction: every mode agrees with it.
    const bool clean = x.out.ok() && x.heard.created.size() == kept.size();
    static const bool verbose = getenv("FDI_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        fprintf(stderr, "%zu cabinet(s): %zu listed, %zu created, %zu kept, %zu failed, ending %d%s\n", parts.size(),
                list.heard.names_listed.size(), x.heard.created.size(), kept.size(), x.heard.failures.size(),
                (int)x.out.end, clean ? ", clean" : "");
    if (clean) {
        FUZZ_CHECK(t.out.ok(), "the extraction went through whole, the test did not (ending %d, %llu failed)",
                   (int)t.out.end, t.out.files_failed);
        std::multiset<std::string> passed(t.heard.passed.begin(), t.heard.passed.end());
        std::multiset<std::string> made;
        for (const auto &c : x.heard.created) made.insert(c.first);
        FUZZ_CHECK(passed == made, "%zu files passed the test, %zu were extracted", passed.size(), made.size());

        FUZZ_CHECK(p.out.ok(), "the extraction went through whole, piping did not (ending %d)", (int)p.out.end);
        blob piped, expected;
        off_t n = lseek(pipe_fd, 0, SEEK_END);
        piped.resize((size_t)n);
        FUZZ_CHECK(pread(pipe_fd, piped.data(), piped.size(), 0) == n, "cannot read the piped bytes back");
        for (const auto &c : x.heard.created) {
            blob b = testfs::read_all(out + "/" + c.first);
            expected.insert(expected.end(), b.begin(), b.end());
        }
        FUZZ_CHECK(piped == expected, "-p wrote %zu bytes, the files extracted hold %zu (or other bytes)",
                   piped.size(), expected.size());

        if (list.out.ok()) {
            std::multiset<std::string> listed(list.heard.names_listed.begin(), list.heard.names_listed.end());
            FUZZ_CHECK(listed == made, "%zu files listed, %zu extracted", listed.size(), made.size());
        }
    }
    close(pipe_fd);
    return 0;
}
