// pellor-extract - extracts, tests or lists a cabinet, or the cabinet inside
// a Pellor package, through Pellor's cabinet library.
//
//   pellor-extract [-q] [-F PATTERN]... [--offset N] CABINET|PACKAGE [DIR]
//   pellor-extract -t|-p|-l [-q] [-F PATTERN]... [--offset N]
//                  CABINET|PACKAGE
//
// A package is found by the SfxSize its stub carries (the cabinet starts
// there); --offset N reads a cabinet N bytes into any other container.
// Stored names are treated as the launcher treats them: only plain file
// names are written, and an existing file is never replaced. Stored dates
// and times are applied as local time.
//
// A file that cannot be written whole, or whose data is damaged, is removed
// and named with the cause, and the other files are still extracted, as
// cabextract does. The library ends FDICopy at the first damaged data, so
// this front end runs FDICopy again, skipping every file it has settled; a
// file is known again by its name, size, date, time, attributes and folder
// (and, for equal ones, its place among them). Like cabextract, it tries the
// other files of a damaged folder too: those that lie before the damage come
// out whole, the others fail at it. Files whose data led the library into
// the next cabinet of a set are decoded again, into nothing, so that it
// reaches that cabinet's list; for the same reason the files -F leaves out
// of a set are decoded into nothing too.
//
// The work of all runs is bounded. Each try at a damaged folder's file
// decodes the folder up to the damage again: once the data read for files
// passes twice the cabinets' size (plus 16 MiB), the rest of a damaged
// folder's files in a single cabinet are reported without a try (in a set,
// a folder number alone does not say which cabinet's folder is meant), and
// past four times (plus 64 MiB) the tool stops and says so. Each run also
// reads the file list again, so the tool stops too once the lists, headers
// and folder tables read pass four times the cabinets' size plus 256 MiB
// (some 1,000 runs over a list of 20,000 files: seconds).
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cab_format.h"
#include "cabnames.h"
#include "pellor_version.h"
#include "posix_io.h"
#include "safename.h"
#include "stub_image.h"

namespace {

const char usage_text[] =
    "usage: pellor-extract [-q] [-F PATTERN]... [--offset N] CABINET|PACKAGE [DIR]\n"
    "       pellor-extract -t|-p|-l [-q] [-F PATTERN]... [--offset N]\n"
    "                      CABINET|PACKAGE\n"
    "\n"
    "Extracts every file of a cabinet (.cab) or of a Pellor package (.exe: the\n"
    "stub followed by its cabinet) into DIR (default: the current directory),\n"
    "creating DIR when it is missing. Files are written under their stored\n"
    "names, with their stored dates read as local time; names the launcher\n"
    "would refuse (directory parts, device names) stop the extraction, and an\n"
    "existing file is never replaced. A cabinet set is followed through the\n"
    "cabinets beside the first.\n"
    "\n"
    "A file whose data is damaged, or that cannot be written whole, is removed\n"
    "and named with the cause (the system's error text, or where its data is\n"
    "damaged and how); the other files are still extracted.\n"
    "\n"
    "options:\n"
    "  -t, --test     decode every file and check its data blocks' checksums and\n"
    "                 its size; write nothing\n"
    "  -p, --pipe     write the files' data, one after another, to standard\n"
    "                 output (a damaged file's data up to the damage is written),\n"
    "                 in the order the cabinet stores them: by folder, then by\n"
    "                 place in it (list order for what pellor-pack and most\n"
    "                 tools write)\n"
    "  -l, --list     print each file's size in bytes, date, time and name;\n"
    "                 decode nothing\n"
    "  -F, --filter PATTERN\n"
    "                 only the files whose names match the shell pattern PATTERN\n"
    "                 (fnmatch, case ignored, a name's backslashes matched as\n"
    "                 '/'); given more than once, names that match any of them\n"
    "  -q, --quiet    no progress, only errors\n"
    "  --offset N     the cabinet starts N bytes into the file (another kind of\n"
    "                 container); without it a package's cabinet is found from\n"
    "                 its stub, and any other file is read as a cabinet\n"
    "  --version      the version of Pellor\n"
    "  -h, --help     this text\n"
    "\n"
    "Names are printed with control characters escaped: \\xHH for U+0000 to\n"
    "U+001F and U+007F, \\u00HH for U+0080 to U+009F, and \\xHH for a byte\n"
    "that is not UTF-8.\n"
    "\n"
    "exit status: 0 every file extracted (or tested, or listed); 1 a file\n"
    "could not be extracted, the cabinet could not be read, or a name or an\n"
    "existing file stopped the extraction (each message says which and why);\n"
    "2 wrong usage.\n";

enum class mode { extract, test, pipe, list };

mode run_mode = mode::extract;
bool quiet = false;
std::vector<std::string> filters;
std::string out_dir;

// Every message goes to stderr, after what stdout holds so far, so the two
// read in order when they share a terminal or a file.
void report(const std::string &msg) {
    fflush(stdout);
    fprintf(stderr, "pellor-extract: %s\n", msg.c_str());
}

int usage() {
    fputs(usage_text, stderr);
    return 2;
}

int fail(const std::string &msg) {
    report(msg);
    return 1;
}

// A name as printed: control characters, and bytes that are not UTF-8, are
// escaped, so a name cannot move the cursor or change a terminal's state.
std::string shown(const std::string &utf8) {
    std::string out;
    const char *p = utf8.c_str();
    while (*p) {
        uint32_t c;
        unsigned len = Utf8Sequence(p, &c);
        char esc[8];
        if (len == 0) {
            snprintf(esc, sizeof esc, "\\x%02x", (unsigned char)*p);
            out += esc;
            p++;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", (unsigned)c);
            out += esc;
        } else if (c >= 0x80 && c <= 0x9f) {
            snprintf(esc, sizeof esc, "\\u%04x", (unsigned)c);
            out += esc;
        } else {
            out.append(p, len);
        }
        p += len;
    }
    return out;
}

std::string quoted(const std::string &utf8) { return "\"" + shown(utf8) + "\""; }

// What became of a file that did not go through, in the words of the mode.
const char *not_done() {
    switch (run_mode) {
    case mode::test: return "fails the test";
    case mode::pipe: return "not written";
    default: return "not extracted";
    }
}

// -F: fnmatch with case ignored, backslashes read as '/', as cabextract
// matches the names it shows.
bool wanted(const std::string &utf8) {
    if (filters.empty()) return true;
    std::string name = utf8;
    for (char &c : name)
        if (c == '\\') c = '/';
    for (const std::string &f : filters)
        if (fnmatch(f.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
}

std::string dos_stamp(uint16_t date, uint16_t time) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", ((date >> 9) & 0x7f) + 1980u, (date >> 5) & 0x0fu,
             date & 0x1fu, (time >> 11) & 0x1fu, (time >> 5) & 0x3fu, (time & 0x1fu) * 2);
    return buf;
}

// ---------------------------------------------------------------------------
// What is known of each file across runs of FDICopy
// ---------------------------------------------------------------------------

enum fate : uint8_t { pending, done, failed };

struct record {
    fate state = pending;
    bool leads_on = false; // its data led the library into the next cabinet
};

// By identity (see identity()): one record per occurrence in list order,
// and how many of them this run has met.
struct known_file {
    std::vector<record> seen;
    size_t this_run = 0;
};
std::map<std::string, known_file> known_files;

// The next occurrence of `key` in this run: its record, and its place.
record &next_occurrence(const std::string &key, known_file *&known, size_t &occurrence) {
    known = &known_files[key];
    occurrence = known->this_run++;
    if (known->seen.size() <= occurrence) known->seen.resize(occurrence + 1);
    return known->seen[occurrence];
}

std::string identity(const FDINOTIFICATION *n) {
    std::string k = n->psz1;
    k.push_back('\0');
    const uint16_t f[] = {(uint16_t)((uint32_t)n->cb & 0xffff), (uint16_t)((uint32_t)n->cb >> 16), n->date, n->time,
                          n->attribs, n->iFolder};
    k.append(reinterpret_cast<const char *>(f), sizeof f);
    return k;
}

// The file being written, tested or piped; its address is its handle.
struct output {
    std::string name;  // as stored, in UTF-8
    std::string path;  // extraction: the file created
    int fd = -1;       // extraction: open until the file is finished
    bool passing = false; // decoded only for the library to pass on into the next cabinet
    bool sink = false;    // decoded and dropped: passing, or testing
    uint32_t size = 0;
    uint64_t written = 0;
    int error = 0;     // the first write's errno
    uint16_t folder = 0;
    known_file *known = nullptr; // with occurrence, its record
    size_t occurrence = 0;
};

output *current = nullptr;
// The path the signal handler removes: the file being extracted.
const char *volatile partial_path = nullptr;

record &record_of(const output *o) { return o->known->seen[o->occurrence]; }

// The run's state.
bool is_set = false;              // the first cabinet has neighbours: folder numbers name no single folder
bool first_info = true;           // no fdintCABINET_INFO yet in this run
std::string stop_message;         // why a notification ended the run (a refused name, an existing file)
std::string last_announced;       // the last file the listing handed over, for a damaged list
std::string next_cabinet;         // the cabinet the data went on in last
std::set<std::string> reached, reached_before; // cabinets entered by going on: this run, earlier runs
std::map<uint16_t, std::string> damaged_folders; // folder -> the first file that failed in it
bool retry_damaged = true;        // files of a damaged folder are still tried
unsigned long long files_ok = 0, files_failed = 0, bytes_ok = 0;
unsigned long long listed_files = 0, listed_bytes = 0;

// Where the cabinet starts in its file (after a package's stub, or at
// --offset), for every file the library opens.
uint32_t window = 0;

// I/O the callbacks saw: cabinets opened (with their sizes), bytes read,
// the last failed open.
std::map<std::string, uint64_t> cabinets;
uint64_t data_read = 0, list_read = 0; // with a file open or not: data blocks, or the rest
int open_errno = 0;
std::set<std::string> noted_short;

void fail_file(output *o, const std::string &why) {
    std::string msg = shown(o->name) + ": " + why;
    if (run_mode == mode::extract && !o->path.empty()) {
        partial_path = nullptr;
        if (::unlink(o->path.c_str()) == 0 || errno == ENOENT)
            msg += "; removed";
        else
            msg += "; could not remove " + shown(o->path) + ": " + strerror(errno);
    }
    report(msg);
    record_of(o).state = failed;
    files_failed++;
}

// A cabinet shorter than its header says (the size field at byte 8): the
// usual reason for damaged data, noted once per cabinet.
void note_cut_short() {
    for (const auto &c : cabinets) {
        if (noted_short.count(c.first)) continue;
        int fd = ::open(c.first.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t b[4];
        bool got = fd >= 0 && pread(fd, b, 4, (off_t)window + cabfmt::hdr_cabinet_size) == 4;
        if (fd >= 0) ::close(fd);
        if (!got) continue;
        uint64_t want = cabfmt::load_le32(b);
        uint64_t have = c.second > window ? c.second - window : 0;
        if (have < want) {
            noted_short.insert(c.first);
            report(shown(c.first) + " is cut short: its cabinet's header gives " + std::to_string(want) + " bytes, " +
                   std::to_string(have) + " are there");
        }
    }
}

// Why the library stopped inside a file.
std::string data_error(const output *o, int code) {
    std::string at = o->written ? "from byte " + std::to_string(o->written) + " of " + std::to_string(o->size) +
                                      ": the data block holding it"
                                : "at or before its start: a data block of its folder up to there";
    std::string why;
    switch (code) {
    case FDIERROR_CORRUPT_CABINET:
        why = "damaged data " + at + " fails its checksum, is cut short or gives impossible sizes";
        break;
    case FDIERROR_MDI_FAIL: why = "damaged data " + at + " does not decode"; break;
    case FDIERROR_BAD_COMPR_TYPE: why = "its folder uses a compression method or window size that does not exist"; break;
    case FDIERROR_CABINET_NOT_FOUND:
        why = "its data goes on in " + quoted(next_cabinet) + ", which cannot be opened" +
              (open_errno ? std::string(": ") + strerror(open_errno) : std::string());
        break;
    case FDIERROR_NOT_A_CABINET:
    case FDIERROR_UNKNOWN_CABINET_VERSION:
    case FDIERROR_WRONG_CABINET:
    case FDIERROR_RESERVE_MISMATCH:
        why = "its data goes on in " + quoted(next_cabinet) + ", which is not the next cabinet of this set (" +
              posix_io::error_text(code) + ")";
        break;
    default: why = std::string("failed: ") + posix_io::error_text(code) + " (code " + std::to_string(code) + ")";
    }
    if (run_mode == mode::pipe && o->written) why += "; its first " + std::to_string(o->written) + " bytes were written";
    return why;
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

intptr_t open_cb(char *path, int, int) {
    intptr_t h = posix_io::open(path, window);
    if (h == -1) {
        open_errno = errno;
        return h;
    }
    cabinets[path] = posix_io::size(h);
    return h;
}

uint32_t read_cb(intptr_t hf, void *buf, uint32_t count) {
    uint32_t n = posix_io::read(hf, buf, count);
    (current ? data_read : list_read) += n;
    return n;
}

// An extracted file's data is held here and written hold_size bytes at a
// time, a small file's in one write: the library hands it over a data
// block (32 KiB) at a time, and each write is a system call and the file
// system's work of a call, which cost more than the copy into this buffer.
const size_t hold_size = posix_io::pool_slot;
uint8_t *held;       // hold_size bytes, for extracting (posix_io::alloc)
size_t held_len = 0; // of the current file's data

// Writes all of p[0, n); the first error is kept with the file.
void write_all(output *o, int fd, const uint8_t *p, size_t n) {
    while (n && !o->error) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            o->error = w < 0 ? errno : EIO;
            break;
        }
        p += w;
        n -= (size_t)w;
    }
}

// Writes out what is held of the file being extracted.
void flush_held(output *o) {
    if (held_len && o->fd >= 0) write_all(o, o->fd, held, held_len);
    held_len = 0;
}

// A failed write is kept with the file, which is removed when the library
// is done with it; the library goes on with the folder for the files after.
uint32_t write_cb(intptr_t hf, void *buf, uint32_t count) {
    output *o = current;
    if (!o || hf != (intptr_t)o) return 0;
    o->written += count;
    if (o->sink || o->error) return count;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (run_mode == mode::pipe) {
        write_all(o, 1, p, count);
        return count;
    }
    if (held_len + count > hold_size) flush_held(o);
    if (count >= hold_size) {
        write_all(o, o->fd, p, count);
    } else {
        memcpy(held + held_len, p, count);
        held_len += count;
    }
    return count;
}

int32_t seek_cb(intptr_t hf, int32_t distance, int origin) { return posix_io::seek(hf, distance, origin, window); }

int close_cb(intptr_t hf) {
    if (current && hf == (intptr_t)current) {
        flush_held(current);
        if (current->fd >= 0) ::close(current->fd);
        current->fd = -1;
        return 0;
    }
    return posix_io::close(hf);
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

void apply_date(int fd, uint16_t date, uint16_t time) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    time_t t = local_time(tm);
    if (t != (time_t)-1 && tm.tm_mon >= 0) {
        struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
        futimens(fd, ts);
    }
}

intptr_t copy_file(FDINOTIFICATION *n) {
    std::string name = StoredNameToUtf8(n->psz1, n->attribs);
    last_announced = name;
    const bool want = wanted(name);
    if (run_mode == mode::list) {
        if (!want) return 0;
        printf("%12u  %s  %s\n", (uint32_t)n->cb, dos_stamp(n->date, n->time).c_str(), shown(name).c_str());
        listed_files++;
        listed_bytes += (uint32_t)n->cb;
        return 0; // skip: nothing is decoded
    }
    // In a set, a file -F leaves out is still decoded, into nothing: the
    // library reaches the next cabinet's list only through the data.
    if (!want && !is_set) return 0;
    known_file *known;
    size_t occurrence;
    record &r = next_occurrence(identity(n), known, occurrence);
    const bool again = r.state == done && r.leads_on; // decoded again only to reach the next cabinet
    if (r.state != pending && !again) return 0;
    const bool passing = again || !want;
    if (!passing && !is_set && !retry_damaged) {
        auto d = damaged_folders.find(n->iFolder);
        if (d != damaged_folders.end()) {
            report(shown(name) + ": " + not_done() + ": it is in the same folder as " + shown(d->second) +
                   ", whose data is damaged");
            r.state = failed;
            files_failed++;
            return 0;
        }
    }
    if (!passing) {
        unsigned why = CheckPlainFileName(name.c_str(), (n->attribs & cabfmt::attr_name_is_utf8) ? NAME_AS_UTF8 : NAME_FROM_CODE_PAGE);
        if (why) {
            stop_message = "refusing stored name " + quoted(name) + ": " +
                           (why == NAME_ERROR_PATH_NOT_FOUND ? "it holds a directory part" : "it is not a plain file name") +
                           " (the launcher would refuse it too)";
            return -1;
        }
    }
    output *o = new output;
    o->name = name;
    o->size = (uint32_t)n->cb;
    o->folder = n->iFolder;
    o->known = known;
    o->occurrence = occurrence;
    o->passing = passing;
    o->sink = passing || run_mode == mode::test;
    if (run_mode == mode::extract && !passing) {
        o->path = out_dir + "/" + name;
        o->fd = ::open(o->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (o->fd < 0) {
            int e = errno;
            std::string path = o->path;
            delete o;
            if (e == EEXIST) {
                stop_message = shown(path) + " already exists; extract into an empty folder, or move the file away first";
                return -1;
            }
            report("cannot create " + shown(path) + ": " + strerror(e));
            r.state = failed;
            files_failed++;
            return 0;
        }
        partial_path = o->path.c_str();
        if (!quiet) printf("  %s (%u bytes)\n", shown(name).c_str(), o->size);
    }
    current = o;
    return (intptr_t)o;
}

// The library has handed over all of the file's data.
int close_file(FDINOTIFICATION *n) {
    output *o = current;
    if (!o || n->hf != (intptr_t)o) return 0;
    current = nullptr;
    record &r = record_of(o);
    if (o->fd >= 0) {
        flush_held(o);
        if (!o->error) apply_date(o->fd, n->date, n->time);
        if (::close(o->fd) != 0 && !o->error) o->error = errno;
        o->fd = -1;
    }
    if (o->passing) {
        r.state = done;
    } else if (o->error) {
        fail_file(o, std::string("cannot write: ") + strerror(o->error));
    } else if (o->written != o->size) {
        fail_file(o, "the library handed over " + std::to_string(o->written) + " of its " + std::to_string(o->size) +
                         " bytes");
    } else {
        partial_path = nullptr;
        r.state = done;
        files_ok++;
        bytes_ok += o->size;
        if (run_mode == mode::test && !quiet) printf("  %s  OK\n", shown(o->name).c_str());
    }
    delete o;
    return 1; // a failure is reported here; the library goes on with the next file
}

intptr_t notify(int code, FDINOTIFICATION *n) {
    switch (code) {
    case fdintCABINET_INFO:
        // The first describes the cabinet given; each later one, the
        // cabinet just entered through fdintNEXT_CABINET.
        if (first_info)
            is_set = n->iCabinet > 0 || (n->psz1 && n->psz1[0]);
        else
            reached.insert(next_cabinet);
        first_info = false;
        return 0;
    case fdintCOPY_FILE: return copy_file(n);
    case fdintCLOSE_FILE_INFO: return close_file(n);
    case fdintPARTIAL_FILE: {
        // A file that starts in an earlier cabinet of the set; only that
        // cabinet's folder holds its beginning.
        std::string name = StoredNameToUtf8(n->psz1, 0);
        if (!wanted(name)) return 0;
        if (run_mode == mode::list) {
            printf("%12s  %-19s  %s (continued from %s)\n", "-", "", shown(name).c_str(), quoted(n->psz2).c_str());
            return 0;
        }
        known_file *known;
        size_t occurrence;
        record &r = next_occurrence(std::string("\1partial") + n->psz1, known, occurrence);
        if (r.state == pending) {
            r.state = failed;
            files_failed++;
            report(shown(name) + ": " + not_done() + ": it starts in " + quoted(n->psz2) +
                   ", an earlier cabinet of the set; give that cabinet to extract it");
        }
        return 0;
    }
    case fdintNEXT_CABINET:
        // The file's data so far is on the disk while the next cabinet is
        // looked for (which may take a while: a pipe, a slow disk).
        if (current) flush_held(current);
        next_cabinet = n->psz1;
        open_errno = 0;
        if (current) {
            record &r = record_of(current);
            if (r.state == pending) r.leads_on = true;
        }
        if (run_mode == mode::extract && !quiet && !(current && current->passing))
            printf("  continued in %s\n", shown(n->psz1).c_str());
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
    if (head.size() == 4 && memcmp(head.data(), cabfmt::signature, 4) == 0) {
        offset = 0;
        return true;
    }
    head = read_head(1u << 20);
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') {
        error = path + " is neither a cabinet nor a Pellor package (no \"MSCF\" or \"MZ\" at its start); "
                       "if a cabinet lies inside it, give its position with --offset N";
        return false;
    }
    std::string why;
    if (!pe::package_cabinet(head, offset, why)) {
        error = path + " is a Windows program but not a Pellor package (" + why +
                "); if a cabinet lies inside it, give its position with --offset N";
        return false;
    }
    uint8_t sig[4] = {0, 0, 0, 0};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool have = fd >= 0 && pread(fd, sig, 4, offset) == 4 && memcmp(sig, cabfmt::signature, 4) == 0;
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

// An interrupted extraction leaves no partial file behind.
void on_signal(int sig) {
    const char *p = partial_path;
    if (p) ::unlink(p);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Why FDICopy stopped outside any file: the header, the folder table or
// the file list, which end the cabinet.
std::string listing_error(const std::string &cab, int code) {
    std::string text = posix_io::error_text(code);
    if (code == FDIERROR_CORRUPT_CABINET) {
        note_cut_short();
        text = "its header, folder table or file list is damaged or cut short";
    } else if (code == FDIERROR_UNKNOWN_CABINET_VERSION) {
        text = "a cabinet format version other than 1.3";
    }
    text += " (code " + std::to_string(code) + ")";
    if (last_announced.empty()) return "cannot read " + cab + ": " + text;
    return cab + ": the file list cannot be read on after " + quoted(last_announced) + ": " + text +
           "; the files listed after it were not " + (run_mode == mode::list ? "listed" : "extracted");
}

// FDICopy, again after each file the library stopped in, until a run
// completes or cannot go on. Returns whether everything went through.
bool run_all(const std::string &cab, std::string name, std::string dir) {
    ERF erf;
    HFDI h = FDICreate(posix_io::alloc, posix_io::release, open_cb, read_cb, write_cb, close_cb, seek_cb, cpu80386,
                       &erf);
    if (!h) {
        report("FDICreate failed: code " + std::to_string(erf.erfOper) + " (" + posix_io::error_text(erf.erfOper) + ")");
        return false;
    }
    bool ok = false;
    for (;;) {
        for (auto &k : known_files) k.second.this_run = 0;
        reached_before.insert(reached.begin(), reached.end());
        reached.clear();
        last_announced.clear();
        first_info = true;
        current = nullptr;
        if (FDICopy(h, &name[0], &dir[0], 0, notify, nullptr, nullptr)) {
            ok = true;
            break;
        }
        int code = erf.erfOper;
        output *o = current;
        current = nullptr;
        if (!o) {
            report(!stop_message.empty() ? stop_message : listing_error(cab, code));
            break;
        }
        held_len = 0; // the file is removed below
        if (o->fd >= 0) ::close(o->fd);
        record &r = record_of(o);
        if (o->passing) {
            // Decoded only to reach the next cabinet, and that failed: the
            // cabinets beyond are left, and noted below.
            r.leads_on = false;
            if (r.state == pending) r.state = failed;
        } else {
            if (code == FDIERROR_CORRUPT_CABINET) note_cut_short();
            fail_file(o, data_error(o, code));
            if (code == FDIERROR_CORRUPT_CABINET || code == FDIERROR_MDI_FAIL || code == FDIERROR_BAD_COMPR_TYPE)
                damaged_folders.emplace(o->folder, o->name);
        }
        delete o;
        if (code == FDIERROR_ALLOC_FAIL) break;
        uint64_t size = 0;
        for (const auto &c : cabinets) size += c.second;
        if (data_read > 2 * size + (16u << 20)) retry_damaged = false;
        if (data_read > 4 * size + (64u << 20) || list_read > 4 * size + (256u << 20)) {
            report("stopping: going on past the damage above has read the cabinets too many times over; the files "
                   "not named above were not extracted");
            break;
        }
    }
    FDIDestroy(h);
    // Cabinets an earlier run reached through a file that failed since.
    for (const std::string &c : reached_before)
        if (ok && !reached.count(c))
            report("the files that start in " + quoted(c) + " were not reached past the damage above; give " +
                   quoted(c) + " to extract them");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    // fnmatch() reads names and patterns as UTF-8 characters.
    if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "");
    enum { opt_offset = 256, opt_version };
    static const struct option long_options[] = {
        {"list", no_argument, nullptr, 'l'},         {"test", no_argument, nullptr, 't'},
        {"pipe", no_argument, nullptr, 'p'},         {"quiet", no_argument, nullptr, 'q'},
        {"filter", required_argument, nullptr, 'F'}, {"offset", required_argument, nullptr, opt_offset},
        {"version", no_argument, nullptr, opt_version}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool offset_given = false;
    uint32_t offset = 0;
    int modes = 0;
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":ltpqF:h", long_options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'h': fputs(usage_text, stdout); return 0;
        case opt_version: printf("pellor-extract (Pellor) %s\n", PELLOR_VERSION); return 0;
        case 'l': run_mode = mode::list; modes++; break;
        case 't': run_mode = mode::test; modes++; break;
        case 'p': run_mode = mode::pipe; modes++; break;
        case 'q': quiet = true; break;
        case 'F': filters.push_back(optarg); break;
        case opt_offset: {
            char *end;
            errno = 0;
            unsigned long v = strtoul(optarg, &end, 0);
            if (errno || end == optarg || *end || v > 0x7fffffff || optarg[0] == '-') {
                fprintf(stderr, "pellor-extract: --offset takes a byte count from 0 to 2147483647\n");
                return 2;
            }
            offset = (uint32_t)v;
            offset_given = true;
            break;
        }
        case ':':
            fprintf(stderr, "pellor-extract: %s needs a value\n", argv[optind - 1]);
            return usage();
        default:
            if (optopt)
                fprintf(stderr, "pellor-extract: unknown option -%c\n", optopt);
            else
                fprintf(stderr, "pellor-extract: unknown option %s\n", argv[optind - 1]);
            return usage();
        }
    }
    if (modes > 1) {
        fprintf(stderr, "pellor-extract: give one of -l, -t and -p\n");
        return usage();
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty() || args.size() > (run_mode == mode::extract ? 2u : 1u)) return usage();
    const std::string &cab = args[0];
    out_dir = args.size() > 1 ? args[1] : ".";

    struct stat st;
    if (stat(cab.c_str(), &st) != 0) return fail(cab + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(cab + " is a folder; give the cabinet or package file to extract");
    std::string error;
    if (!offset_given && !find_cabinet(cab, offset, error)) return fail(error);
    if (run_mode == mode::extract && !make_dirs(out_dir, error)) return fail(error);
    if (run_mode == mode::extract && !(held = static_cast<uint8_t *>(posix_io::alloc(hold_size))))
        return fail("out of memory");
    window = offset;

    if (run_mode == mode::extract) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
    }
    // A file over the size limit fails with EFBIG and is removed like any
    // other that cannot be written.
    signal(SIGXFSZ, SIG_IGN);

    size_t slash = cab.rfind('/');
    std::string dir = slash == std::string::npos ? "" : cab.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? cab : cab.substr(slash + 1);

    if (!quiet && run_mode == mode::extract) printf("Extracting %s\n", cab.c_str());
    if (!quiet && run_mode == mode::test) printf("Testing %s\n", cab.c_str());
    bool ok = run_all(cab, name, dir);
    if (run_mode == mode::list) {
        printf("%llu files, %llu bytes\n", listed_files, listed_bytes);
        return ok ? 0 : 1;
    }
    if (files_failed) {
        report(std::to_string(files_failed) + " of " + std::to_string(files_failed + files_ok) + " files " +
               (run_mode == mode::test   ? "failed the test"
                : run_mode == mode::pipe ? "could not be written"
                                         : "could not be extracted") +
               " (named above)");
    } else if (ok && run_mode == mode::test && !quiet) {
        printf("%llu files, %llu bytes: no errors\n", files_ok, bytes_ok);
    }
    return ok && !files_failed ? 0 : 1;
}
