// pellor-extract - extracts or lists a cabinet, or the cabinet inside a
// Pellor package, through Pellor's cabinet library.
//
//   pellor-extract [--offset N] CABINET|PACKAGE [DIR]
//   pellor-extract -l|--list [--offset N] CABINET|PACKAGE
//
// A package is found by the SfxSize its stub carries (the cabinet starts
// there); --offset N reads a cabinet N bytes into any other container.
// Stored names are treated as the launcher treats them: only plain file
// names are written, and an existing file is never replaced. Stored dates
// and times are applied as local time.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cabnames.h"
#include "posix_io.h"
#include "safename.h"
#include "set-sfxsize.h"
#include "sfxsize.h"

namespace {

const char usage_text[] =
    "usage: pellor-extract [--offset N] CABINET|PACKAGE [DIR]\n"
    "       pellor-extract -l|--list [--offset N] CABINET|PACKAGE\n"
    "\n"
    "Extracts every file of a cabinet (.cab) or of a Pellor package (.exe: the\n"
    "stub followed by its cabinet) into DIR (default: the current directory),\n"
    "creating DIR when it is missing. Files are written under their stored\n"
    "names, with their stored dates read as local time; names the launcher\n"
    "would refuse (directory parts, device names) stop the extraction, and an\n"
    "existing file is never replaced. A cabinet set is followed through the\n"
    "cabinets beside the first.\n"
    "\n"
    "options:\n"
    "  -l, --list     print each file's size in bytes, date, time and name;\n"
    "                 extract nothing\n"
    "  --offset N     the cabinet starts N bytes into the file (another kind of\n"
    "                 container); without it a package's cabinet is found from\n"
    "                 its stub, and any other file is read as a cabinet\n"
    "  -h, --help     this text\n"
    "\n"
    "exit status: 0 done, 1 the cabinet could not be read or a file could not\n"
    "be written (the message says which), 2 wrong usage.\n";

int usage() {
    fputs(usage_text, stderr);
    return 2;
}

int fail(const std::string &msg) {
    fprintf(stderr, "pellor-extract: %s\n", msg.c_str());
    return 1;
}

bool listing = false;
std::string out_dir;
std::string failure;
unsigned long long listed_files = 0, listed_bytes = 0;

std::string dos_stamp(uint16_t date, uint16_t time) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", ((date >> 9) & 0x7f) + 1980u, (date >> 5) & 0x0fu,
             date & 0x1fu, (time >> 11) & 0x1fu, (time >> 5) & 0x3fu, (time & 0x1fu) * 2);
    return buf;
}

intptr_t copy_file(FDINOTIFICATION *n) {
    std::string name = StoredNameToUtf8(n->psz1, n->attribs);
    if (listing) {
        printf("%12u  %s  %s\n", (uint32_t)n->cb, dos_stamp(n->date, n->time).c_str(), name.c_str());
        listed_files++;
        listed_bytes += (uint32_t)n->cb;
        return 0; // skip: nothing is decoded
    }
    unsigned why = CheckPlainFileName(name.c_str(), (n->attribs & kNameIsUtf8) ? NAME_AS_UTF8 : NAME_FROM_CODE_PAGE);
    if (why) {
        failure = "refusing stored name \"" + name + "\": " +
                  (why == NAME_ERROR_PATH_NOT_FOUND ? "it holds a directory part" : "it is not a plain file name") +
                  " (the launcher would refuse it too)";
        return -1;
    }
    std::string path = out_dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            failure = path + " already exists; extract into an empty folder, or move the file away first";
        else
            failure = "cannot create " + path + ": " + strerror(errno);
        return -1;
    }
    printf("  %s (%d bytes)\n", name.c_str(), n->cb);
    return fd;
}

// The time_t of a local date and time. mktime() would do, but it looks the
// zone file up again on every call (a stat per extracted file); localtime_r()
// loads the zone once, and two rounds of it invert the conversion: the
// offset in force at the first guess, then at the corrected time, which
// settles it across a daylight-saving change. A time a change skips is
// taken with the offset before it, as mktime() does.
time_t local_time(const struct tm &local) {
    struct tm tm = local;
    const time_t as_utc = timegm(&tm);
    if (as_utc == (time_t)-1) return as_utc;
    time_t t = as_utc;
    for (int round = 0; round < 2; round++) {
        struct tm lt;
        if (!localtime_r(&t, &lt)) return (time_t)-1;
        t = as_utc - lt.tm_gmtoff;
    }
    return t;
}

int close_file(FDINOTIFICATION *n) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = ((n->date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((n->date >> 5) & 0x0f) - 1;
    tm.tm_mday = n->date & 0x1f;
    tm.tm_hour = (n->time >> 11) & 0x1f;
    tm.tm_min = (n->time >> 5) & 0x3f;
    tm.tm_sec = (n->time & 0x1f) * 2;
    time_t t = local_time(tm);
    if (t != (time_t)-1 && tm.tm_mon >= 0) {
        struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
        futimens((int)n->hf, ts);
    }
    return ::close((int)n->hf) == 0 ? 1 : 0;
}

intptr_t notify(int code, FDINOTIFICATION *n) {
    switch (code) {
    case fdintCOPY_FILE: return copy_file(n);
    case fdintCLOSE_FILE_INFO: return close_file(n);
    case fdintNEXT_CABINET:
        if (!listing) printf("  continued in %s\n", n->psz1);
        return 0;
    }
    return 0;
}

// Where the cabinet starts in `path`: 0 for a cabinet, the stub's SfxSize
// for a Pellor package. Anything else is refused with advice.
bool find_cabinet(const std::string &path, uint32_t &offset, std::string &error) {
    // A cabinet needs its first four bytes only. The stub is small (under
    // 64 KiB); its headers and SfxSize lie in the first megabyte of any
    // package.
    auto read_head = [&](size_t size) {
        std::vector<uint8_t> b(size);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : ::read(fd, b.data(), b.size());
        if (fd >= 0) ::close(fd);
        b.resize(n < 0 ? 0 : (size_t)n);
        return b;
    };
    std::vector<uint8_t> head = read_head(4);
    if (head.size() == 4 && memcmp(head.data(), "MSCF", 4) == 0) {
        offset = 0;
        return true;
    }
    head = read_head(1u << 20);
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') {
        error = path + " is neither a cabinet nor a Pellor package (no \"MSCF\" or \"MZ\" at its start); "
                       "if a cabinet lies inside it, give its position with --offset N";
        return false;
    }
    pe::image img;
    uint64_t at;
    std::string why;
    if (!pe::parse(head, img, why) ||
        !pe::find_sfxsize(head, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, why)) {
        error = path + " is a Windows program but not a Pellor package (" + why +
                "); if a cabinet lies inside it, give its position with --offset N";
        return false;
    }
    offset = pe::value_at(head, at);
    char sig[4] = {0, 0, 0, 0};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool have = fd >= 0 && pread(fd, sig, 4, offset) == 4 && memcmp(sig, "MSCF", 4) == 0;
    if (fd >= 0) ::close(fd);
    if (!have) {
        error = path + ": the stub reads its cabinet at byte " + std::to_string(offset) +
                ", but no cabinet starts there; a package whose stub was signed or changed before the cabinet "
                "was appended shows \"The file attached is not a CAB file.\" on Windows too (sign the finished "
                "package, never the bare stub)";
        return false;
    }
    return true;
}

// mkdir -p: creates `dir` and any missing parents.
bool make_dirs(const std::string &dir, std::string &error) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create the folder " + part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " exists and is not a folder; give a folder to extract into";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool offset_given = false;
    uint32_t offset = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "-l" || a == "--list") {
            listing = true;
        } else if (a == "--offset") {
            if (i + 1 >= argc) return usage();
            char *end;
            errno = 0;
            unsigned long v = strtoul(argv[++i], &end, 0);
            if (errno || end == argv[i] || *end || v > 0x7fffffff) {
                fprintf(stderr, "pellor-extract: --offset takes a byte count from 0 to 2147483647\n");
                return 2;
            }
            offset = (uint32_t)v;
            offset_given = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "pellor-extract: unknown option %s\n", a.c_str());
            return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.empty() || args.size() > (listing ? 1u : 2u)) return usage();
    const std::string &cab = args[0];
    out_dir = args.size() > 1 ? args[1] : ".";

    struct stat st;
    if (stat(cab.c_str(), &st) != 0) return fail(cab + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(cab + " is a folder; give the cabinet or package file to extract");
    std::string error;
    if (!offset_given && !find_cabinet(cab, offset, error)) return fail(error);
    if (!listing && !make_dirs(out_dir, error)) return fail(error);
    posix_io::window_offset = offset;

    size_t slash = cab.rfind('/');
    std::string dir = slash == std::string::npos ? "" : cab.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? cab : cab.substr(slash + 1);

    ERF erf;
    HFDI h = posix_io::create(&erf);
    if (!h) return fail("FDICreate failed: code " + std::to_string(erf.erfOper) + " (" +
                        posix_io::error_text(erf.erfOper) + ")");
    if (!listing) printf("Extracting %s\n", cab.c_str());
    int ok = FDICopy(h, &name[0], &dir[0], 0, notify, nullptr, nullptr);
    int code = erf.erfOper;
    FDIDestroy(h);
    if (!ok) {
        // A refusal of ours is the whole story; the library's code then only
        // says that the run was aborted.
        if (!failure.empty()) return fail(failure);
        return fail("FDICopy failed: code " + std::to_string(code) + " (" + posix_io::error_text(code) + ")");
    }
    if (listing) printf("%llu files, %llu bytes\n", listed_files, listed_bytes);
    return 0;
}
