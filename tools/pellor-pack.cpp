// pellor-pack - makes a package: a stub followed by a cabinet of the
// installation's files.
//
//   pellor-pack [-o PACKAGE] [-f] [-m none|mszip|lzx[:15..21]] [--fast|--best] [--stub x86|x64|PATH]
//               [--icon FILE.ico] [--version-info KEY=VALUE]... [--manifest LEVEL] [-q] [--no-verify] FILE|DIR...
//   pellor-pack [-f] [--icon ...] STUB CABINET OUTPUT   (a cabinet made by another tool)
//
// Everything that would fail on the user's machine is caught here first:
// every name is checked as the stub will check it, before anything is
// written. The package is written to a temporary file beside PACKAGE, read
// back through our own cabinet library and compared with the inputs, and
// only then renamed into place, so a failure never leaves a partial or
// damaged file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cab_writer.h"
#include "embedded_stubs.h"
#include "posix_io.h"
#include "cabnames.h"
#include "safename.h"
#include "pellor_version.h"
#include "set-sfxsize.h"
#include "sfxsize.h"
#include "stub_resources.h"

namespace {

const char usage_text[] =
    "usage: pellor-pack [-o PACKAGE] [-f] [-m METHOD] [--fast|--best] [-j N] [--stub x86|x64|PATH]\n"
    "                   [--icon FILE.ico] [--version-info KEY=VALUE]... [--manifest LEVEL]\n"
    "                   [-q] [--no-verify] FILE|DIR...\n"
    "       pellor-pack [-f] [--icon ...] [--version-info ...] [--manifest ...] STUB CABINET OUTPUT\n"
    "\n"
    "Makes PACKAGE, one Windows program that extracts the files given, and the\n"
    "files at the top level of each folder given, into a fresh temporary folder\n"
    "on the user's machine and runs setup.exe from there. Files are stored in\n"
    "name order (grouped by extension) under their own names; names outside\n"
    "ASCII are stored as UTF-8 and reach the user unchanged.\n"
    "\n"
    "Before anything is written, the inputs are checked and each problem is\n"
    "reported with the file it concerns: no setup.exe among the names, a name\n"
    "the stub would refuse or Windows cannot hold, two names equal but for case,\n"
    "a folder inside a folder given (the package extracts into one flat folder),\n"
    "a file larger than a cabinet folder holds, more than 65,535 files, an\n"
    "output that is one of the inputs. A name that makes the extracted file's\n"
    "path longer than 259 characters under a typical temporary folder\n"
    "(C:\\Users\\<20 characters>\\AppData\\Local\\Temp\\\\PELLOR<8 hex digits>\\)\n"
    "gets a warning.\n"
    "\n"
    "The package is written beside PACKAGE under a temporary name (.pellor-pack-\n"
    "and six letters or digits, removed when the run is stopped; files of that\n"
    "name in a folder given are left out), read back through Pellor's own\n"
    "cabinet reader and compared with the inputs (CRC-32 of every file), and\n"
    "renamed into place only then, with mode 0777 less the umask. A file that\n"
    "changes while it is read stops the run. The same inputs and options (-j\n"
    "included) give the same package, byte for byte. Sign the finished package,\n"
    "never the stub (osslsigncode sign ... -in PACKAGE -out SIGNED).\n"
    "\n"
    "options:\n"
    "  -o PACKAGE       the package to write (default: the first folder's name\n"
    "                   followed by -setup.exe, in the current folder)\n"
    "  -f, --force      replace PACKAGE if it exists (without -f, an existing\n"
    "                   file is refused)\n"
    "  -m METHOD        none, mszip, lzx (lzx:21) or lzx:15 to lzx:21, the LZX\n"
    "                   window in bits (default lzx:21: smallest package)\n"
    "  --fast           LZX's fast level: about twelve times the best level's\n"
    "                   speed, packages about an eighth larger\n"
    "  --best           LZX's best level (default): the smallest package\n"
    "  -j N             compress on N threads (default: one per processor); above\n"
    "                   8 MiB of input the files go into folders of about equal\n"
    "                   size, coded at once, a little larger than with -j 1\n"
    "  --stub x86       the x86 release stub, built in (default; runs on every\n"
    "                   Windows)\n"
    "  --stub x64       the x64 test stub, built in\n"
    "  --stub PATH      a stub file, exactly as its build made it\n"
    "  --icon FILE.ico  the package's icon, every image of FILE.ico, in place of\n"
    "                   the stub's own\n"
    "  --version-info KEY=VALUE  version information Explorer shows (repeat for\n"
    "                   each key): FileVersion and ProductVersion as four numbers\n"
    "                   (1.4.0.27), CompanyName, FileDescription, LegalCopyright,\n"
    "                   OriginalFilename, ProductName as text\n"
    "  --manifest LEVEL a manifest with the run level asInvoker, highestAvailable\n"
    "                   or requireAdministrator (default: no manifest; see README)\n"
    "  -q, --quiet      no progress and no summary\n"
    "  --no-verify      skip reading the package back\n"
    "  -h, --help       this text\n"
    "  --version        pellor-pack's version\n"
    "\n"
    "File dates are the files' modification times as local time, which the\n"
    "stub applies as local time on the user's machine; with SOURCE_DATE_EPOCH\n"
    "set, every file gets that time instead (read as UTC), for reproducible\n"
    "builds. On a terminal, progress is shown while packing.\n"
    "\n"
    "STUB CABINET OUTPUT, the older form, appends a cabinet made by another tool\n"
    "to a stub file, with the same checks on the cabinet's names, and verifies\n"
    "that every file of it reads back. It takes -f, -q, --no-verify, --icon,\n"
    "--version-info and --manifest, and refuses an existing OUTPUT without -f.\n"
    "\n"
    "exit status: 0 package written (warnings may have been shown), 1 refused:\n"
    "a check failed (an existing PACKAGE without -f, an icon that is not an\n"
    ".ico, a version that is not four numbers, an unknown key included) and\n"
    "nothing was written, 2 wrong usage, 3 a file could not be read or changed\n"
    "while it was read, or the package could not be written, 4 the package did\n"
    "not read back as packed (nothing was written; please report it).\n";

enum exit_status { exit_ok = 0, exit_refused = 1, exit_usage = 2, exit_io = 3, exit_verify = 4 };

int usage_error(const std::string &msg) {
    fprintf(stderr, "pellor-pack: %s\n(pellor-pack --help explains the options)\n", msg.c_str());
    return exit_usage;
}

int fail(int status, const std::string &msg) {
    fprintf(stderr, "pellor-pack: %s\n", msg.c_str());
    return status;
}

std::string thousands(uint64_t v) {
    std::string s = std::to_string(v);
    for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
    return s;
}

// ------------------------------------------------------------------ names

// Code points of a UTF-8 name; false when it is not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
bool decode_utf8(const std::string &s, std::vector<uint32_t> &out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp, min;
        size_t n;
        if (c < 0x80) cp = c, n = 1, min = 0;
        else if ((c & 0xe0) == 0xc0) cp = c & 0x1f, n = 2, min = 0x80;
        else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, n = 3, min = 0x800;
        else if ((c & 0xf8) == 0xf0) cp = c & 0x07, n = 4, min = 0x10000;
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            uint8_t cc = (uint8_t)s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

// The name as Windows compares names: each character upper-cased alone.
std::vector<uint32_t> case_key(const std::vector<uint32_t> &cps) {
    std::vector<uint32_t> k;
    for (uint32_t c : cps) k.push_back((uint32_t)towupper((wint_t)c));
    return k;
}

// UTF-16 units of the name: what counts against Windows' path limits.
size_t utf16_length(const std::vector<uint32_t> &cps) {
    size_t n = 0;
    for (uint32_t c : cps) n += c > 0xffff ? 2 : 1;
    return n;
}

// The work folder on a typical machine: C:\Users\ (9), a 20-character user
// name, \AppData\Local\Temp\ (20), then the stub's own \PELLOR and up to 8
// hex digits of its random value (15) and the \ before the file name.
constexpr size_t typical_work_folder = 9 + 20 + 20 + 15 + 1;
// Windows paths hold 259 characters before their terminating NUL.
constexpr size_t longest_path = 259;

// One name to check: where it came from (a path, or the cabinet and the
// name) and the name as it will be stored.
struct named {
    std::string where;
    std::string name;
    uint16_t attribs = pcomp::attr_archive;
};

struct findings {
    std::vector<std::string> errors, warnings;
};

// Everything about the stored names: the stub's own check, what Windows
// cannot create, UTF-8, duplicates ignoring case, setup.exe, path length.
// Sets attribute 0x80 on names outside ASCII.
void check_names(std::vector<named> &items, findings &f, bool from_cabinet) {
    std::map<std::vector<uint32_t>, size_t> seen;
    bool have_setup = false;
    const std::vector<uint32_t> setup_key = [] {
        std::vector<uint32_t> k;
        for (char c : std::string("SETUP.EXE")) k.push_back((uint32_t)c);
        return k;
    }();
    for (size_t i = 0; i < items.size(); i++) {
        named &it = items[i];
        // The name as the stub will see it: a cabinet's unflagged name is in
        // its maker's code page, read here as Windows-1252.
        std::string name = it.name;
        if (from_cabinet && !(it.attribs & pcomp::attr_name_is_utf8)) name = StoredNameToUtf8(it.name.c_str(), it.attribs);
        std::vector<uint32_t> cps;
        if (!decode_utf8(name, cps)) {
            f.errors.push_back(it.where + ": the name is not valid UTF-8; rename the file with a name in UTF-8");
            continue;
        }
        bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (uint8_t)c < 0x80; });
        if (!ascii && !from_cabinet) it.attribs |= pcomp::attr_name_is_utf8;
        bool decoded = from_cabinet && !(it.attribs & pcomp::attr_name_is_utf8);
        if (unsigned why = CheckPlainFileName(name.c_str(), decoded ? NAME_FROM_CODE_PAGE : NAME_AS_UTF8)) {
            f.errors.push_back(it.where + ": the stub refuses this name (" +
                               (why == NAME_ERROR_PATH_NOT_FOUND
                                    ? std::string("it holds a directory part")
                                    : std::string("not a plain file name: a device name, \".\", \"..\", a control "
                                                  "character or one of : * ? \" < > |")) +
                               "); rename the file");
            continue;
        }
        if (name.back() == ' ' || name.back() == '.') {
            f.errors.push_back(it.where + ": Windows cannot create a file whose name ends in a space or a dot; "
                                          "rename the file");
            continue;
        }
        std::vector<uint32_t> key = case_key(cps);
        auto found = seen.find(key);
        if (found != seen.end()) {
            const named &other = items[found->second];
            f.errors.push_back(it.where + " and " + other.where + ": " +
                               (other.name == it.name ? "the same name twice"
                                                      : "names equal but for case, which Windows treats as one") +
                               "; rename or leave out one of them");
            continue;
        }
        seen[key] = i;
        if (key == setup_key) have_setup = true;
        size_t path = typical_work_folder + utf16_length(cps);
        if (path > longest_path)
            f.warnings.push_back(it.where + ": extracted under a typical temporary folder the file's path is " +
                                 std::to_string(path) + " characters, past Windows' " +
                                 std::to_string(longest_path) + "; the package stops there on such machines. "
                                 "A shorter name is safer");
    }
    if (!have_setup)
        f.errors.push_back(std::string("no setup.exe among the ") + (from_cabinet ? "cabinet's names" : "files") +
                           ": the package runs setup.exe after extracting; add it (any case will do)");
}

// --------------------------------------------------------------- the stub

bool load_stub(const std::string &which, std::vector<uint8_t> &stub, std::string &shown, std::string &error) {
    if (which == "x86" || which == "x64") {
        const embedded_stub &e = which == "x86" ? embedded_x86() : embedded_x64();
        if (!e.data) {
            error = "this pellor-pack was built without the " + which +
                    " stub (its cross build was missing); build it (make dist) or give --stub PATH";
            return false;
        }
        stub.assign(e.data, e.data + e.size);
        shown = "the built-in " + which + " stub";
    } else {
        FILE *f = fopen(which.c_str(), "rb");
        if (!f) {
            error = which + ": " + strerror(errno);
            return false;
        }
        stub.clear();
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) stub.insert(stub.end(), buf, buf + n);
        bool ok = !ferror(f);
        fclose(f);
        if (!ok) {
            error = which + ": read error";
            return false;
        }
        shown = which;
    }
    // The stub reads its cabinet at SfxSize, so it must be exactly that
    // long: a stub signed or edited after its build is refused.
    pe::image img;
    uint64_t at;
    std::string why;
    if (!pe::parse(stub, img, why) ||
        !pe::find_sfxsize(stub, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, why)) {
        error = shown + ": not a Pellor stub: " + why;
        return false;
    }
    uint32_t sfx_size = pe::value_at(stub, at);
    if (sfx_size == PELLOR_SFXSIZE_PLACEHOLDER) {
        error = shown + ": SfxSize was never set (an unfinished link output); use the stub the build made";
        return false;
    }
    if (sfx_size != stub.size()) {
        error = shown + ": the stub is " + std::to_string(stub.size()) + " bytes but reads its cabinet at " +
                std::to_string(sfx_size) +
                " (was it signed or changed after it was built?); use the stub exactly as built and sign the "
                "finished package instead";
        return false;
    }
    return true;
}

// ----------------------------------------------------------------- inputs

struct input {
    std::string path;
    struct stat st;
    pcomp::cab_entry entry;
    uint32_t crc = 0;
};

// Extension (lower case) then name: similar files next to each other
// compress better, and the order depends on nothing but the names.
bool stored_before(const input &a, const input &b) {
    auto ext = [](const std::string &n) {
        size_t dot = n.rfind('.');
        std::string e = dot == std::string::npos ? "" : n.substr(dot + 1);
        for (char &c : e) c = (char)tolower((unsigned char)c);
        return e;
    };
    std::string ea = ext(a.entry.name), eb = ext(b.entry.name);
    if (ea != eb) return ea < eb;
    return a.entry.name < b.entry.name;
}

std::string base_name(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The package is written under this name beside it until it is complete:
// the prefix and mkstemp's six letters and digits. Short and the same for
// every output, so an output name of NAME_MAX bytes still leaves room, and
// any run's temporary file is known by its name.
const char temp_prefix[] = ".pellor-pack-";
constexpr size_t temp_prefix_length = sizeof temp_prefix - 1;

bool is_temp_name(const std::string &name) {
    if (name.size() != temp_prefix_length + 6 || name.compare(0, temp_prefix_length, temp_prefix) != 0)
        return false;
    return std::all_of(name.begin() + temp_prefix_length, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// The files named on the command line and those at the top of each folder
// given. Anything else in a folder (a subfolder, a device) is a finding.
void gather(const std::vector<std::string> &args, std::vector<input> &out, findings &f) {
    auto add = [&](const std::string &path, const std::string &name, const char *inside) {
        input in;
        in.path = path;
        if (stat(path.c_str(), &in.st) != 0) {
            f.errors.push_back(path + ": " + strerror(errno) + (inside ? "" : "; give files or folders that exist"));
            return;
        }
        if (S_ISDIR(in.st.st_mode)) {
            f.errors.push_back(path + " is a folder inside " + inside +
                               ": the package extracts into one flat folder, so its files would be left out; "
                               "move them up into " + inside + " or leave the folder out");
            return;
        }
        if (!S_ISREG(in.st.st_mode)) {
            f.errors.push_back(path + " is not a regular file (a device, pipe or socket); leave it out");
            return;
        }
        in.entry.name = name;
        out.push_back(in);
    };
    for (const std::string &a : args) {
        struct stat st;
        if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR *d = opendir(a.c_str());
            if (!d) {
                f.errors.push_back(a + ": " + strerror(errno));
                continue;
            }
            std::string dir = a;
            if (dir.back() != '/') dir += '/';
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
            std::sort(names.begin(), names.end());
            for (const std::string &n : names) {
                // Another run writing its package into this folder, or one
                // that was killed: never content. Left out, so the package
                // does not depend on what else runs at the time.
                if (is_temp_name(n)) {
                    f.warnings.push_back(dir + n + ": a temporary file of pellor-pack (a run still writing its "
                                                   "package here, or one that was killed): left out");
                    continue;
                }
                add(dir + n, n, a.c_str());
            }
        } else if (is_temp_name(base_name(a))) {
            f.errors.push_back(a + ": a temporary file of pellor-pack, never a whole file; leave it out");
        } else {
            add(a, base_name(a), nullptr);
        }
    }
}

// The largest file a folder holds: 65,535 data blocks of 32 KiB.
constexpr uint64_t folder_limit = (uint64_t)pcomp::max_folder_blocks * pcomp::frame_size;

void check_sizes(const std::vector<input> &in, findings &f) {
    if (in.size() > pcomp::max_cabinet_files)
        f.errors.push_back(thousands(in.size()) +
                           " files: a cabinet holds at most 65,535; make several packages, or pack files together "
                           "into an archive setup.exe unpacks");
    for (const input &i : in) {
        uint64_t size = (uint64_t)i.st.st_size;
        if (size > 0xffffffffu)
            f.errors.push_back(i.path + ": " + thousands(size) +
                               " bytes, over the 4 GiB - 1 a cabinet records for a file; split it into parts "
                               "setup.exe joins");
        else if (size > folder_limit)
            f.errors.push_back(i.path + ": " + thousands(size) + " bytes, over the " + thousands(folder_limit) +
                               " one cabinet folder holds (65,535 blocks of 32 KiB); split it into parts setup.exe "
                               "joins");
    }
}

// An output that is one of the inputs would replace it: compared by device
// and inode, so another name for the same file is caught too, even with
// --force. Any other existing output is replaced only with --force.
void check_output(const std::string &output, const std::vector<std::pair<std::string, struct stat>> &inputs,
                  bool force, findings &f) {
    struct stat st;
    if (stat(output.c_str(), &st) != 0) {
        // Missing is the usual case; a name too long for the file system
        // or a folder that cannot be searched would fail only at the end.
        if (errno != ENOENT) f.errors.push_back(output + ": " + strerror(errno) + "; give another output name");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        f.errors.push_back(output + " is a folder; give the package's file name, such as " + output +
                           "/app-setup.exe");
        return;
    }
    bool input = false;
    for (const auto &in : inputs) {
        if (in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
            f.errors.push_back(output + " is also an input (" + in.first +
                               "): writing the package would replace it; give another output name");
            input = true;
        }
    }
    if (!input && !force)
        f.errors.push_back(output + " exists; give -f (--force) to replace it, or another output name");
}

bool report(const findings &f) {
    for (const std::string &w : f.warnings) fprintf(stderr, "pellor-pack: warning: %s\n", w.c_str());
    for (const std::string &e : f.errors) fprintf(stderr, "pellor-pack: %s\n", e.c_str());
    if (!f.errors.empty())
        fprintf(stderr, "pellor-pack: nothing written (%zu problem%s)\n", f.errors.size(),
                f.errors.size() == 1 ? "" : "s");
    return f.errors.empty();
}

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

// ------------------------------------------------------------------ dates

// DOS date and time (2-second steps) of a calendar time, clamped to the
// years the fields hold (1980-2107).
void dos_stamp(const struct tm &t, uint16_t &date, uint16_t &time) {
    int year = t.tm_year + 1900;
    if (year < 1980) {
        date = (uint16_t)(1 << 5 | 1);
        time = 0;
        return;
    }
    if (year > 2107) {
        date = (uint16_t)(127 << 9 | 12 << 5 | 31);
        time = (uint16_t)(23 << 11 | 59 << 5 | 29);
        return;
    }
    date = (uint16_t)((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    time = (uint16_t)(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

// ----------------------------------------------------------------- progress

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

struct progress {
    bool shown = false;
    double start = now(), last = 0;
    uint64_t total = 0;

    void update(uint64_t done, uint64_t packed, bool force = false) {
        if (!shown) return;
        double t = now();
        if (!force && t - last < 0.2) return;
        last = t;
        double secs = t - start > 1e-3 ? t - start : 1e-3;
        fprintf(stderr, "\r  %.1f of %.1f MB, %.1f MB/s, ratio %.1f%%  ", done / 1e6, total / 1e6, done / 1e6 / secs,
                done ? 100.0 * (double)packed / (double)done : 100.0);
        fflush(stderr);
    }
    void clear() {
        if (shown) fprintf(stderr, "\r%60s\r", "");
    }
};

// ------------------------------------------------------------ reading back

// The package read back through our cabinet library: each file's name,
// size, date, time, attributes and CRC-32 as the library hands them out.
struct read_back {
    struct file {
        std::string name;
        uint32_t size = 0;
        uint16_t date = 0, time = 0, attribs = 0;
        uint32_t crc = 0;
        uint64_t got = 0;
        bool closed = false;
    };
    std::vector<file> files;
    bool decode = true; // false: names and sizes only
};

read_back *reading = nullptr;

// Handles of extracted files are this base plus the file's index: far from
// any descriptor the library opens through posix_io.
constexpr intptr_t sink_base = (intptr_t)1 << 30;

uint32_t sink_write(intptr_t hf, void *buf, uint32_t count) {
    if (hf < sink_base) return posix_io::write(hf, buf, count);
    read_back::file &f = reading->files[(size_t)(hf - sink_base)];
    f.crc = (uint32_t)crc32(f.crc, (const Bytef *)buf, count);
    f.got += count;
    return count;
}

intptr_t notify(int code, FDINOTIFICATION *n) {
    switch (code) {
    case fdintCOPY_FILE: {
        read_back::file f;
        f.name = n->psz1;
        f.size = (uint32_t)n->cb;
        f.date = n->date;
        f.time = n->time;
        f.attribs = n->attribs;
        reading->files.push_back(f);
        return reading->decode ? sink_base + (intptr_t)(reading->files.size() - 1) : 0;
    }
    case fdintCLOSE_FILE_INFO: reading->files[(size_t)(n->hf - sink_base)].closed = true; return 1;
    }
    return 0;
}

// Reads the cabinet `offset` bytes into `path` through the library.
bool read_package(const std::string &path, uint32_t offset, read_back &out, std::string &error) {
    reading = &out;
    posix_io::window_offset = offset;
    ERF erf;
    HFDI h = FDICreate(posix_io::alloc, posix_io::release, posix_io::open, posix_io::read, sink_write,
                       posix_io::close, posix_io::seek, cpu80386, &erf);
    if (!h) {
        error = "FDICreate failed: " + std::string(posix_io::error_text(erf.erfOper));
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int ok = FDICopy(h, &name[0], &dir[0], 0, notify, nullptr, nullptr);
    int code = erf.erfOper;
    FDIDestroy(h);
    reading = nullptr;
    if (!ok) {
        error = "the cabinet reader stopped with code " + std::to_string(code) + " (" + posix_io::error_text(code) +
                ")";
        return false;
    }
    return true;
}

// The files as packed against the files as read back; empty when equal.
std::string compare(const std::vector<input> &packed, const read_back &got) {
    if (got.files.size() != packed.size())
        return std::to_string(got.files.size()) + " files read back, " + std::to_string(packed.size()) + " packed";
    for (size_t i = 0; i < packed.size(); i++) {
        const pcomp::cab_entry &e = packed[i].entry;
        const read_back::file &g = got.files[i];
        if (g.name != e.name || g.size != e.size || g.date != e.date || g.time != e.time || g.attribs != e.attribs)
            return packed[i].path + ": its entry reads back as \"" + g.name + "\", " + std::to_string(g.size) +
                   " bytes";
        if (!g.closed || g.got != e.size || g.crc != packed[i].crc)
            return packed[i].path + ": its bytes read back differ (CRC-32)";
    }
    return "";
}

// --------------------------------------------------------------- writing

// The temporary file of this run, for the signal handler: set and cleared
// with the signals below blocked, so the handler sees no path or a whole one.
const char *volatile temp_to_remove = nullptr;

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the temporary file and ends the process by the same signal, as
// if the handler had not been there.
void remove_temp_and_stop(int sig) {
    if (const char *p = temp_to_remove) unlink(p);
    signal(sig, SIG_DFL);
    raise(sig);
}

void handle_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_temp_and_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : stop_signals) sigaddset(&sa.sa_mask, s);
    for (int s : stop_signals) {
        // A signal ignored by whoever started us (nohup) stays ignored.
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    // Past the file-size limit a write then fails with EFBIG, which ends the
    // run as any failed write does (the temporary file removed, status 3),
    // instead of the signal killing the process with the file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

// The stop signals held off while the temporary file's name changes hands.
struct signals_held {
    sigset_t old;
    signals_held() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : stop_signals) sigaddset(&s, sig);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// A temporary file beside `output`, removed unless it was renamed into
// place, also when a stop signal ends the run.
struct temp_output {
    std::string path;
    FILE *f = nullptr;
    bool kept = false;

    bool open(const std::string &output, std::string &error) {
        size_t slash = output.rfind('/');
        path = (slash == std::string::npos ? "" : output.substr(0, slash + 1)) + temp_prefix + "XXXXXX";
        signals_held held;
        int fd = mkstemp(&path[0]);
        if (fd < 0 || !(f = fdopen(fd, "wb+"))) {
            error = "cannot create a temporary file beside " + output + ": " + strerror(errno);
            if (fd >= 0) {
                ::close(fd);
                unlink(path.c_str());
            }
            path.clear();
            return false;
        }
        temp_to_remove = path.c_str();
        setvbuf(f, nullptr, _IOFBF, 1 << 20);
        return true;
    }
    // Writes everything out and onto the disk, with the package's mode.
    bool close(mode_t mode, std::string &error) {
        int fd = fileno(f), e = 0;
        if (fflush(f) != 0 || fchmod(fd, mode) != 0 || fsync(fd) != 0) e = errno;
        if (fclose(f) != 0 && !e) e = errno;
        f = nullptr;
        if (e) error = "cannot write " + path + ": " + strerror(e);
        return !e;
    }
    bool rename_to(const std::string &output, std::string &error) {
        {
            signals_held held;
            if (rename(path.c_str(), output.c_str()) != 0) {
                error = "cannot write " + output + ": " + strerror(errno);
                return false;
            }
            kept = true;
            temp_to_remove = nullptr;
        }
        // The new name on the disk too. Some file systems cannot sync a
        // folder; the package is in place either way.
        size_t slash = output.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
        return true;
    }
    ~temp_output() {
        if (f) fclose(f);
        if (!kept && !path.empty()) {
            signals_held held;
            unlink(path.c_str());
            temp_to_remove = nullptr;
        }
    }
};

struct options {
    std::string output;
    pcomp::method method;
    std::string stub = "x86";
    bool quiet = false, verify = true, force = false;
    unsigned threads = 0; // -j; 0: one per processor
    stubres::branding brand; // icon, version information, manifest
    bool fixed_time = false; // SOURCE_DATE_EPOCH
    time_t source_date = 0;
    mode_t mode = 0755; // the package's: executable, less the umask
    std::vector<std::string> args;
};

void summary(const options &o, size_t files, uint64_t in_bytes, uint64_t package_bytes, double secs,
             const std::string &method) {
    if (o.quiet) return;
    printf("%s: %zu file%s, %s bytes in, %s bytes package, ratio %.1f%%, %s, %.1f s\n",
           base_name(o.output).c_str(), files, files == 1 ? "" : "s", thousands(in_bytes).c_str(),
           thousands(package_bytes).c_str(), in_bytes ? 100.0 * (double)package_bytes / (double)in_bytes : 100.0,
           method.c_str(), secs);
}

// -------------------------------------------------------------- the forms

int pack_files(const options &o) {
    double started = now();
    findings f;
    std::vector<input> in;
    gather(o.args, in, f);
    std::sort(in.begin(), in.end(), stored_before);
    std::vector<named> names;
    for (const input &i : in) names.push_back({i.path, i.entry.name, pcomp::attr_archive});
    check_names(names, f, false);
    check_sizes(in, f);
    std::vector<std::pair<std::string, struct stat>> sources;
    for (const input &i : in) sources.push_back({i.path, i.st});
    struct stat stub_st;
    if (o.stub != "x86" && o.stub != "x64" && stat(o.stub.c_str(), &stub_st) == 0)
        sources.push_back({o.stub, stub_st});
    check_output(o.output, sources, o.force, f);
    if (!report(f)) return exit_refused;

    std::vector<uint8_t> stub;
    std::string stub_shown, error;
    if (!load_stub(o.stub, stub, stub_shown, error)) return fail(exit_refused, error);
    if (!stubres::apply(o.brand, stub, error))
        return fail(exit_refused, stub_shown + ": cannot take the icon, version information or manifest: " + error);

    // Dates: each file's own time as local time, or one fixed time.
    for (size_t k = 0; k < in.size(); k++) {
        input &i = in[k];
        i.entry.attribs = names[k].attribs;
        i.entry.size = (uint32_t)i.st.st_size;
        struct tm t;
        if (o.fixed_time) {
            gmtime_r(&o.source_date, &t);
        } else {
            localtime_r(&i.st.st_mtime, &t);
        }
        dos_stamp(t, i.entry.date, i.entry.time);
    }

    temp_output tmp;
    if (!tmp.open(o.output, error)) return fail(exit_io, error);
    if (fwrite(stub.data(), 1, stub.size(), tmp.f) != stub.size())
        return fail(exit_io, "cannot write " + tmp.path + ": " + strerror(errno));
    std::vector<pcomp::cab_entry> entries;
    uint64_t total = 0;
    for (const input &i : in) {
        entries.push_back(i.entry);
        total += i.entry.size;
    }
    pcomp::cab_writer w(tmp.f, stub.size(), entries);
    w.set_threads(o.threads ? o.threads : pcomp::processor_count());
    if (!w.start(o.method, error)) return fail(exit_refused, error);

    progress p;
    p.shown = !o.quiet && isatty(2);
    p.total = total;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t done = 0;
    // The set ID: a digest of what is packed, so equal inputs give equal
    // packages and different packages seldom share one.
    uint32_t digest = (uint32_t)crc32(0, (const Bytef *)pcomp::method_name(o.method).data(),
                                      (uInt)pcomp::method_name(o.method).size());
    bool writing = true;
    for (input &i : in) {
        w.begin_file();
        int fd = ::open(i.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(exit_io, "cannot read " + i.path + ": " + strerror(errno));
        // The file as the checks saw it, before and after its bytes are
        // read: anything written meanwhile would go in torn.
        struct stat before, after;
        if (fstat(fd, &before) != 0) {
            int e = errno;
            ::close(fd);
            return fail(exit_io, "cannot read " + i.path + ": " + strerror(e));
        }
        std::string changed = change_between(i.st, before);
        // Exactly the size the checks saw.
        uint64_t got = 0;
        uint32_t crc = (uint32_t)crc32(0, nullptr, 0);
        while (changed.empty() && writing && got < i.entry.size) {
            size_t want = i.entry.size - got < buf.size() ? (size_t)(i.entry.size - got) : buf.size();
            ssize_t n = ::read(fd, buf.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                return fail(exit_io, "cannot read " + i.path + ": " + strerror(e));
            }
            if (n == 0) break;
            crc = (uint32_t)crc32(crc, buf.data(), (uInt)n);
            got += (uint64_t)n;
            done += (uint64_t)n;
            writing = w.data(buf.data(), (size_t)n);
            p.update(done, w.written());
        }
        if (changed.empty() && fstat(fd, &after) == 0) changed = change_between(before, after);
        ::close(fd);
        if (!writing) break; // finish() says why
        if (changed.empty() && got != i.entry.size)
            changed = thousands(i.entry.size) + " bytes before, " + thousands(got) + " read";
        if (!changed.empty()) {
            p.clear();
            return fail(exit_io, i.path + " changed while it was packed (" + changed +
                                     "); pack again when nothing writes to it");
        }
        i.crc = crc;
        uint8_t rec[16];
        uint32_t vals[4] = {crc, i.entry.size, (uint32_t)i.entry.date << 16 | i.entry.time, i.entry.attribs};
        memcpy(rec, vals, sizeof rec);
        digest = (uint32_t)crc32(digest, (const Bytef *)i.entry.name.data(), (uInt)i.entry.name.size());
        digest = (uint32_t)crc32(digest, rec, sizeof rec);
    }
    p.update(done, w.written(), true);
    p.clear();
    if (!w.finish((uint16_t)(digest ^ digest >> 16), error))
        return fail(w.too_large() ? exit_refused : exit_io, error + "; nothing written");
    uint64_t package_bytes = stub.size() + w.written();
    if (!tmp.close(o.mode, error)) return fail(exit_io, error);

    if (o.verify) {
        read_back rb;
        std::string why;
        if (p.shown) fprintf(stderr, "  reading the package back...\r");
        bool same = read_package(tmp.path, (uint32_t)stub.size(), rb, why) && (why = compare(in, rb)).empty();
        p.clear();
        if (!same) return fail(exit_verify, "the package did not read back as packed: " + why + "; nothing written");
    }
    if (!tmp.rename_to(o.output, error)) return fail(exit_io, error);
    summary(o, in.size(), total, package_bytes, now() - started, pcomp::method_name(o.method));
    return exit_ok;
}

// Where each folder of a cabinet starts, from its header and folder table;
// false when they are cut short.
bool folder_starts(const std::vector<uint8_t> &cab, std::vector<uint32_t> &starts) {
    auto u16 = [&](size_t at) { return (uint32_t)(cab[at] | cab[at + 1] << 8); };
    if (cab.size() < 36) return false;
    uint32_t folders = u16(26), flags = u16(30), folder_reserve = 0;
    size_t at = 36;
    if (flags & 4) { // reserved areas
        if (cab.size() < 40) return false;
        folder_reserve = cab[38];
        at = 40 + u16(36);
    }
    // The previous and the next cabinet's name and disk.
    for (int strings = ((flags & 1) ? 2 : 0) + ((flags & 2) ? 2 : 0); strings > 0; strings--) {
        while (at < cab.size() && cab[at]) at++;
        at++;
    }
    starts.clear();
    for (uint32_t i = 0; i < folders; i++, at += 8 + folder_reserve) {
        if (at + 8 > cab.size()) return false;
        starts.push_back(u16(at) | u16(at + 2) << 16);
    }
    return true;
}

// The older form: a cabinet made elsewhere, checked through the library's
// own reading of its names, appended to a stub file.
int pack_cabinet(const options &o) {
    double started = now();
    const std::string &stub_path = o.args[0], &cab_path = o.args[1];
    std::vector<uint8_t> stub;
    std::string shown, error;
    if (!load_stub(stub_path, stub, shown, error)) return fail(exit_refused, error);
    if (!stubres::apply(o.brand, stub, error))
        return fail(exit_refused, shown + ": cannot take the icon, version information or manifest: " + error);

    std::vector<uint8_t> cab;
    {
        FILE *fc = fopen(cab_path.c_str(), "rb");
        if (!fc) return fail(exit_refused, cab_path + ": " + strerror(errno));
        uint8_t b[65536];
        size_t n;
        while ((n = fread(b, 1, sizeof b, fc)) > 0) cab.insert(cab.end(), b, b + n);
        fclose(fc);
    }
    if (cab.size() < 36 || memcmp(cab.data(), "MSCF", 4) != 0)
        return fail(exit_refused, cab_path + " is not a cabinet (no \"MSCF\" signature)");
    if (cab[25] != 1 || cab[24] != 3)
        return fail(exit_refused, cab_path + ": cabinet format " + std::to_string(cab[25]) + "." +
                                      std::to_string(cab[24]) + ", the stub reads 1.3");

    std::vector<uint32_t> starts;
    if (!folder_starts(cab, starts)) return fail(exit_refused, cab_path + ": the cabinet's header is cut short");
    for (uint32_t start : starts) {
        if (!pcomp::folder_reachable(stub.size(), start))
            return fail(exit_refused, cab_path + ": a folder starts " + thousands(start) +
                                          " bytes into the cabinet, past 2 GiB with the stub's " +
                                          thousands(stub.size()) +
                                          " bytes before it, where the stub cannot seek; make smaller cabinets");
    }

    read_back names;
    names.decode = false;
    if (!read_package(cab_path, 0, names, error)) return fail(exit_refused, cab_path + ": " + error);
    findings f;
    std::vector<named> items;
    for (const auto &n : names.files) items.push_back({cab_path + ": \"" + n.name + "\"", n.name, n.attribs});
    check_names(items, f, true);
    std::vector<std::pair<std::string, struct stat>> sources;
    for (const std::string &p : {stub_path, cab_path}) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0) sources.push_back({p, st});
    }
    check_output(o.output, sources, o.force, f);
    if (!report(f)) return exit_refused;

    temp_output tmp;
    if (!tmp.open(o.output, error)) return fail(exit_io, error);
    if (fwrite(stub.data(), 1, stub.size(), tmp.f) != stub.size() || fwrite(cab.data(), 1, cab.size(), tmp.f) != cab.size())
        return fail(exit_io, "cannot write " + tmp.path + ": " + strerror(errno));
    if (!tmp.close(o.mode, error)) return fail(exit_io, error);
    if (o.verify) {
        read_back rb;
        std::string why;
        bool ok = read_package(tmp.path, (uint32_t)stub.size(), rb, why);
        for (size_t i = 0; ok && i < rb.files.size(); i++) {
            if (!rb.files[i].closed || rb.files[i].got != rb.files[i].size) {
                ok = false;
                why = "\"" + rb.files[i].name + "\" does not read back whole";
            }
        }
        if (!ok) return fail(exit_verify, cab_path + " does not read back: " + why + "; nothing written");
    }
    if (!tmp.rename_to(o.output, error)) return fail(exit_io, error);
    uint64_t in_bytes = 0;
    for (const auto &n : names.files) in_bytes += n.size;
    summary(o, names.files.size(), in_bytes, stub.size() + cab.size(), now() - started, "cabinet as given");
    return exit_ok;
}

// The older form is three arguments and no option but those it takes too
// (-f, -q, --no-verify, the icon, version and manifest), the first a Pellor
// stub and the second a cabinet; anything else is a list of files.
bool is_old_form(const options &o, bool any_option) {
    if (any_option || o.args.size() != 3) return false;
    std::vector<uint8_t> head(1 << 16);
    FILE *f = fopen(o.args[1].c_str(), "rb");
    size_t n = f ? fread(head.data(), 1, 4, f) : 0;
    if (f) fclose(f);
    if (n != 4 || memcmp(head.data(), "MSCF", 4) != 0) return false;
    f = fopen(o.args[0].c_str(), "rb");
    n = f ? fread(head.data(), 1, head.size(), f) : 0;
    if (f) fclose(f);
    head.resize(n);
    return !pe::find_bytes(head, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH).empty();
}

} // namespace

int main(int argc, char **argv) {
    // Case-insensitive name comparison needs the character classes of
    // Unicode, whatever the user's locale.
    if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "");
    handle_signals();
    options o;
    mode_t mask = umask(0);
    umask(mask);
    o.mode = 0777 & ~mask;
    bool any_option = false, output_given = false, fast = false, best = false;
    std::string error;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string &to) {
            if (i + 1 >= argc) return false;
            to = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            fputs(usage_text, stdout);
            return exit_ok;
        } else if (a == "--version") {
            puts("pellor-pack " PELLOR_VERSION);
            return exit_ok;
        } else if (a == "-f" || a == "--force") {
            o.force = true;
            continue; // the older form takes it too
        } else if (a == "--fast" || a == "--best") {
            (a == "--fast" ? fast : best) = true;
        } else if (stubres::is_option(a)) {
            std::string v;
            if (!value(v)) return usage_error(a + " needs a value");
            if (!stubres::add_option(o.brand, a, v, error)) return fail(exit_refused, error);
            continue; // the older form takes them too
        } else if (a == "-o") {
            if (!value(o.output) || o.output.empty()) return usage_error("-o needs the package's file name");
            output_given = true;
        } else if (a == "-m") {
            std::string m;
            if (!value(m)) return usage_error("-m needs a method: none, mszip, lzx or lzx:15 to lzx:21");
            if (!pcomp::parse_method(m, o.method, error)) return usage_error(error);
        } else if (a == "-j") {
            std::string n;
            char *end = nullptr;
            unsigned long v = value(n) ? strtoul(n.c_str(), &end, 10) : 0;
            if (v < 1 || v > 256 || *end) return usage_error("-j needs a number of threads, 1 to 256");
            o.threads = (unsigned)v;
        } else if (a == "--stub") {
            if (!value(o.stub) || o.stub.empty()) return usage_error("--stub needs x86, x64 or a stub file");
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--no-verify") {
            o.verify = false;
        } else if (a == "--") {
            for (i++; i < argc; i++) o.args.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            o.args.push_back(a);
            continue;
        }
        if (a != "-q" && a != "--quiet" && a != "--no-verify") any_option = true;
    }
    if (fast && best) return usage_error("--fast and --best: give one of them");
    if (fast && o.method.kind != pcomp::method::lzx)
        return usage_error("--fast chooses LZX's level; " + pcomp::method_name(o.method) + " has one level");
    o.method.fast = fast;
    if (o.args.empty()) return usage_error("give the files or folders to pack");
    if (const char *epoch = getenv("SOURCE_DATE_EPOCH")) {
        char *end;
        errno = 0;
        long long v = strtoll(epoch, &end, 10);
        if (!*epoch || *end || errno || v < 0)
            return usage_error(std::string("SOURCE_DATE_EPOCH is \"") + epoch +
                               "\"; it must be a time in seconds since 1970-01-01 00:00:00 UTC");
        o.fixed_time = true;
        o.source_date = (time_t)v;
    }
    if (is_old_form(o, any_option)) {
        o.output = o.args[2];
        return pack_cabinet(o);
    }
    if (!output_given) {
        auto folder = std::find_if(o.args.begin(), o.args.end(), [](const std::string &a) {
            struct stat st;
            return stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        });
        if (folder == o.args.end() || base_name(*folder) == "/" || base_name(*folder) == "." ||
            base_name(*folder) == "..")
            return usage_error("give the package to write with -o PACKAGE");
        o.output = base_name(*folder) + "-setup.exe";
    }
    return pack_files(o);
}
