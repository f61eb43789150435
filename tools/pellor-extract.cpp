// pellor-extract - extracts a cabinet, or the cabinet inside a package,
// through Pellor's cabinet library.
//
//   pellor-extract [--offset N] CABINET DIR
//
// --offset N reads the cabinet starting N bytes into the file (a package's
// stub size). Stored names are treated as the launcher treats them: only
// plain file names are written, and an existing file is never replaced.
// Stored dates and times are applied as local time.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cabnames.h"
#include "posix_io.h"
#include "safename.h"

namespace {

std::string out_dir;
std::string failure;

intptr_t notify(int code, FDINOTIFICATION *n) {
    if (code == fdintCOPY_FILE) {
        std::string name = StoredNameToUtf8(n->psz1, n->attribs);
        unsigned why = CheckPlainFileName(name.c_str());
        if (why) {
            failure = "refusing stored name \"" + name + "\": " +
                      (why == NAME_ERROR_PATH_NOT_FOUND ? "it holds a directory part" : "it is not a plain file name");
            return -1;
        }
        std::string path = out_dir + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = "cannot create " + path + ": " + strerror(errno);
            return -1;
        }
        printf("  %s (%d bytes)\n", name.c_str(), n->cb);
        return fd;
    }
    if (code == fdintCLOSE_FILE_INFO) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = ((n->date >> 9) & 0x7f) + 80;
        tm.tm_mon = ((n->date >> 5) & 0x0f) - 1;
        tm.tm_mday = n->date & 0x1f;
        tm.tm_hour = (n->time >> 11) & 0x1f;
        tm.tm_min = (n->time >> 5) & 0x3f;
        tm.tm_sec = (n->time & 0x1f) * 2;
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t != (time_t)-1 && tm.tm_mon >= 0) {
            struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
            futimens((int)n->hf, ts);
        }
        return ::close((int)n->hf) == 0 ? 1 : 0;
    }
    if (code == fdintNEXT_CABINET) printf("  continued in %s\n", n->psz1);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: pellor-extract [--offset N] CABINET DIR\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int i = 1;
    if (i < argc && strcmp(argv[i], "--offset") == 0) {
        if (i + 1 >= argc) return usage();
        char *end;
        unsigned long v = strtoul(argv[i + 1], &end, 0);
        if (*end || v > 0x7fffffff) return usage();
        posix_io::window_offset = (uint32_t)v;
        i += 2;
    }
    if (argc - i != 2) return usage();
    std::string cab = argv[i];
    out_dir = argv[i + 1];
    struct stat st;
    if (stat(out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "pellor-extract: %s is not a directory\n", out_dir.c_str());
        return 1;
    }
    size_t slash = cab.rfind('/');
    std::string dir = slash == std::string::npos ? "" : cab.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? cab : cab.substr(slash + 1);

    ERF erf;
    HFDI h = posix_io::create(&erf);
    if (!h) {
        fprintf(stderr, "pellor-extract: FDICreate failed: code %d (%s)\n", erf.erfOper,
                posix_io::error_text(erf.erfOper));
        return 1;
    }
    printf("Extracting %s\n", cab.c_str());
    int ok = FDICopy(h, &name[0], &dir[0], 0, notify, nullptr, nullptr);
    int code = erf.erfOper;
    FDIDestroy(h);
    if (!ok) {
        if (!failure.empty()) fprintf(stderr, "pellor-extract: %s\n", failure.c_str());
        fprintf(stderr, "pellor-extract: FDICopy failed: code %d (%s)\n", code, posix_io::error_text(code));
        return 1;
    }
    return 0;
}
