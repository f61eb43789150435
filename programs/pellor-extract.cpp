// pellor-extract - extracts, tests or lists a cabinet, or the cabinet inside
// a Pellor package, through Pellor's cabinet library.
//
//   pellor-extract [-q] [-F PATTERN]... [--offset N] CABINET|PACKAGE [DIR]
//   pellor-extract -t|-p|-l [-q] [-F PATTERN]... [--offset N]
//                  CABINET|PACKAGE
//
// This file is the command line: the options, the help, the words of every
// message and the exit status. The work, and every policy on files (what
// is created, kept and removed, how a set is followed, how dates are read),
// is the extractor's (extractor.h), which tells what happens as facts.
#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "extractor.h"
#include "fdi.h"
#include "pellor_version.h"
#include "posix_io.h"
#include "safename.h"

namespace {

using extractor::mode;

const char usage_text[] =
    "usage: pellor-extract [-q] [-F PATTERN]... [--offset N] CABINET|PACKAGE [DIR]\n"
    "       pellor-extract -t|-p|-l [-q] [-F PATTERN]... [--offset N]\n"
    "                      CABINET|PACKAGE\n"
    "\n"
    "Extracts every file of a cabinet (.cab) or of a Pellor package (.exe: the\n"
    "stub followed by its cabinet) into DIR (default: the current directory),\n"
    "creating DIR when it is missing. Files are written under their stored\n"
    "names, with their stored dates read as local time (as mktime() reads\n"
    "them); names the launcher would refuse (directory parts, device names)\n"
    "stop the extraction, and an existing file is never replaced. A cabinet\n"
    "set is followed through every cabinet beside the first; a next cabinet\n"
    "missing under its stored name is taken under the one name that differs\n"
    "from it only in the case of ASCII letters, as Windows finds it.\n"
    "\n"
    "A file whose data is damaged, or that cannot be written whole, is removed\n"
    "and named with the cause (the system's error text, or where its data is\n"
    "damaged and how); the other files are still extracted, those of a\n"
    "damaged folder up to the damage, and the folders after it.\n"
    "\n"
    "options:\n"
    "  -t, --test     decode every file and check its data blocks' checksums and\n"
    "                 its size; write nothing\n"
    "  -p, --pipe     write each file's data whole, one file after another, to\n"
    "                 standard output (a damaged file's data up to the damage),\n"
    "                 in the order the cabinet stores them: by folder, then by\n"
    "                 place in it, files starting at the same place in list\n"
    "                 order (list order for what pellor-pack and most tools\n"
    "                 write); files over the same bytes each come whole\n"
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
    "could not be extracted, the cabinet or a next cabinet of its set could\n"
    "not be read, or a name or an existing file stopped the extraction (each\n"
    "message says which and why); 2 wrong usage.\n";

// Every message goes to stderr, after what stdout holds so far, so the two
// read in order when they share a terminal or a file.
void report(const std::string &msg) {
    fflush(stdout);
    fprintf(stderr, "pellor-extract: %s\n", msg.c_str());
}

// Prints the help on stderr and returns 2, the wrong-usage status, which main returns as it is.
int usage() {
    fputs(usage_text, stderr);
    return 2;
}

// Reports on stderr and returns 1, the status of every failure that is not wrong usage.
int fail(const std::string &msg) {
    report(msg);
    return 1;
}

// A name as printed: control characters, and bytes that are not UTF-8, are
// escaped, so a name cannot move the cursor or change a terminal's state.
std::string shown(const std::string &utf8) {
    // The walk ends at the first NUL byte, so a string holding a NUL is shown only up to it.
    std::string out;
    const char *p = utf8.c_str();
    while (*p) {
        uint32_t c;
        unsigned len = Utf8Sequence(p, &c);
        char esc[8];
        // A length of 0 from Utf8Sequence is taken as a byte that starts no valid sequence: that
        // single byte is escaped and the walk goes on at the next byte, so one bad byte never
        // swallows the ones after it.
        if (len == 0) {
            snprintf(esc, sizeof esc, "\\x%02x", (unsigned char)*p);
            out += esc;
            p++;
            continue;
        }
        // C0 controls and DEL are escaped by code point, for example ESC (0x1b) becomes the four
        // characters \x1b.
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

// Unpacks the DOS fields: the year counts from 1980 in bits 9 to 15, the month is in bits 5 to 8
// and the day in bits 0 to 4; the hour is in bits 11 to 15, the minute in bits 5 to 10, and bits 0
// to 4 hold seconds halved, so a time of 0x6000 prints 12:00:00. No field is range-checked, so a
// seconds field of 31 prints 62. The result is always 19 characters wide.
std::string dos_stamp(uint16_t date, uint16_t time) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", ((date >> 9) & 0x7f) + 1980u, (date >> 5) & 0x0fu,
             date & 0x1fu, (time >> 11) & 0x1fu, (time >> 5) & 0x3fu, (time & 0x1fu) * 2);
    return buf;
}

// What became of what did not go through, in the words of the mode.
const char *not_done(mode m) {
    // The singular phrase used for one file in failed(); the default branch covers mode::extract.
    switch (m) {
    case mode::test: return "fails the test";
    case mode::pipe: return "not written";
    case mode::list: return "not listed";
    default: return "not extracted";
    }
}

// The plural phrase that ending_message() uses for the files a stopped run never reached.
const char *were_not_done(mode m) {
    switch (m) {
    case mode::test: return "were not tested";
    case mode::pipe: return "were not written";
    case mode::list: return "were not listed";
    default: return "were not extracted";
    }
}

// Why a next cabinet of the set could not be read, after its name.
std::string next_cabinet_problem(const extractor::next_cabinet &c) {
    // A refused name is checked first, so its message wins whatever fdie holds.
    if (c.refused) return "a name that is not a plain file name (refused)";
    switch (c.fdie) {
    case FDIERROR_CABINET_NOT_FOUND:
        // A missing next cabinet with several case-only variants beside it is reported as
        // ambiguous; otherwise the open error's text is added, but only when open_errno is
        // nonzero.
        if (c.ambiguous) return "which is missing, and more than one name beside it differs from it only in case";
        return std::string("which cannot be opened") + (c.open_errno ? std::string(": ") + strerror(c.open_errno) : "");
    case FDIERROR_CORRUPT_CABINET: return "whose header is damaged or cut short";
    default:
        // Any other code means a file was read but did not continue this set; the library's text
        // for the code is put in parentheses.
        return std::string("which is not the next cabinet of this set (") + posix_io::error_text(c.fdie) + ")";
    }
}

// Why the library lost a file.
std::string data_error(const extractor::failure &f, mode m) {
    // f.written counts the bytes already handed over before the loss, so it locates the damage:
    // written 4096 of size 10000 reads "from byte 4096 of 10000: the data block holding it", while
    // 0 puts the damage at or before the file's start.
    std::string at = f.written ? "from byte " + std::to_string(f.written) + " of " + std::to_string(f.size) +
                                     ": the data block holding it"
                               : "at or before its start: a data block of its folder up to there";
    std::string why;
    switch (f.fdie) {
    case FDIERROR_CORRUPT_CABINET:
        // f.entry marks a fault in the file's own entry rather than in its data, so the position
        // phrase is left out.
        if (f.entry)
            why = "its entry names a folder the cabinet does not have, or a place outside its folder";
        else
            why = "damaged data " + at + " fails its checksum, is cut short or gives impossible sizes";
        break;
    case FDIERROR_MDI_FAIL: why = "damaged data " + at + " does not decode"; break;
    case FDIERROR_BAD_COMPR_TYPE: why = "its folder uses a compression method or window size that does not exist"; break;
    // These codes mean the file's data goes on in the next cabinet of the set and that cabinet
    // could not be used, so the next cabinet's own problem is spelled out.
    case FDIERROR_CABINET_NOT_FOUND:
    case FDIERROR_NOT_A_CABINET:
    case FDIERROR_UNKNOWN_CABINET_VERSION:
    case FDIERROR_WRONG_CABINET:
    case FDIERROR_RESERVE_MISMATCH:
        why = "its data goes on in " + quoted(f.next.name) + ", " + next_cabinet_problem(f.next);
        break;
    default: why = std::string("failed: ") + posix_io::error_text(f.fdie) + " (code " + std::to_string(f.fdie) + ")";
    }
    // In pipe mode the bytes already on stdout cannot be taken back, so the message says how many
    // went out.
    if (m == mode::pipe && f.written) why += "; its first " + std::to_string(f.written) + " bytes were written";
    return why;
}

// What the extractor tells, in words.
class terminal : public extractor::listener {
  public:
    // Quiet silences only progress (creating, intact, continued_in); listings and every report
    // still come through.
    terminal(mode m, bool quiet) : mode_(m), quiet_(quiet) {}

    void listed(const std::string &name, uint32_t size, uint16_t date, uint16_t time) override {
        // The size is right-aligned in 12 columns, followed by the 19-character stamp from
        // dos_stamp().
        printf("%12u  %s  %s\n", size, dos_stamp(date, time).c_str(), shown(name).c_str());
    }
    void listed_continued(const std::string &name, const std::string &from) override {
        // A dash in the size column and 19 blanks in place of the stamp keep the name in the same
        // column as the rows of listed().
        printf("%12s  %-19s  %s (continued from %s)\n", "-", "", shown(name).c_str(), quoted(from).c_str());
    }
    void creating(const std::string &name, uint32_t size) override {
        if (!quiet_) printf("  %s (%u bytes)\n", shown(name).c_str(), size);
    }
    void intact(const std::string &name, uint32_t) override {
        if (!quiet_) printf("  %s  OK\n", shown(name).c_str());
    }
    void continued_in(const std::string &cabinet) override {
        if (!quiet_) printf("  continued in %s\n", shown(cabinet).c_str());
    }
    // A truncated cabinet is reported whatever quiet says, because it is an error.
    void cut_short(const std::string &cabinet, uint64_t header_size, uint64_t present) override {
        report(shown(cabinet) + " is cut short: its cabinet's header gives " + std::to_string(header_size) +
               " bytes, " + std::to_string(present) + " are there");
    }
    void failed(const extractor::failure &f) override {
        using extractor::cause;
        std::string msg;
        switch (f.why) {
        // Create and earlier-cabinet failures report at once and return, so they never get the
        // removal suffix below.
        case cause::create: report("cannot create " + shown(f.path) + ": " + strerror(f.err)); return;
        case cause::earlier_cabinet:
            report(shown(f.name) + ": " + not_done(mode_) + ": it starts in " + quoted(f.next.name) +
                   ", an earlier cabinet of the set; give that cabinet to extract it");
            return;
        case cause::write: msg = std::string("cannot write: ") + strerror(f.err); break;
        case cause::hold:
            msg = std::string("not written: it could not be held for its turn: ") + strerror(f.err);
            break;
        case cause::short_data:
            msg = "the library handed over " + std::to_string(f.written) + " of its " + std::to_string(f.size) +
                  " bytes";
            break;
        case cause::damaged: msg = data_error(f, mode_); break;
        case cause::stopped:
            msg = std::string(not_done(mode_)) + ": the extraction ended before its end";
            if (mode_ == mode::pipe && f.written) msg += "; its first " + std::to_string(f.written) + " bytes were written";
            break;
        }
        // A non-empty path means a file was made on disk for this entry; the suffix tells whether
        // removing it worked, with the system's error text when it did not.
        if (!f.path.empty()) {
            if (f.remove_errno)
                msg += "; could not remove " + shown(f.path) + ": " + strerror(f.remove_errno);
            else
                msg += "; removed";
        }
        report(shown(f.name) + ": " + msg);
    }

  private:
    mode mode_;
    bool quiet_;
};

// Why the run ended before the end of the set.
std::string ending_message(const extractor::outcome &r, const std::string &cab, mode m) {
    using extractor::ending;
    // Returns an empty string for a complete run; main calls this only when the run ended early.
    switch (r.end) {
    case ending::refused_name:
        return "refusing stored name " + quoted(r.name) + ": " +
               (r.name_error == NAME_ERROR_PATH_NOT_FOUND ? "it holds a directory part" : "it is not a plain file name") +
               " (the launcher would refuse it too)";
    case ending::exists:
        return shown(r.path) + " already exists; extract into an empty folder, or move the file away first";
    case ending::out_of_memory: return "out of memory; the files not named above " + std::string(were_not_done(m));
    case ending::next_cabinet:
        return "the set goes on in " + quoted(r.next.name) + ", named by " + shown(r.next.after) + ", " +
               next_cabinet_problem(r.next) + "; the files from there on " + were_not_done(m);
    case ending::cannot_read:
    case ending::list_damaged: {
        std::string text = posix_io::error_text(r.fdie);
        // Two codes get wording of their own in place of the library's text; the numeric code is
        // added in every case.
        if (r.fdie == FDIERROR_CORRUPT_CABINET)
            text = "its header, folder table or file list is damaged or cut short";
        else if (r.fdie == FDIERROR_UNKNOWN_CABINET_VERSION)
            text = "a cabinet format version other than 1.3";
        text += " (code " + std::to_string(r.fdie) + ")";
        // The cabinet named on the command line is used for cannot_read, and also when the
        // extractor named no cabinet; otherwise the cabinet of the set whose list failed is used.
        const std::string which = r.end == ending::cannot_read || r.cabinet.empty() ? cab : r.cabinet;
        // With nothing listed yet, the message is a plain "cannot read"; otherwise it names the
        // last file listed, so the user sees where the list broke off.
        if (r.end == ending::cannot_read || r.last_listed.empty()) return "cannot read " + which + ": " + text;
        return which + ": the file list cannot be read on after " + quoted(r.last_listed) + ": " + text +
               "; the files listed after it " + were_not_done(m);
    }
    case ending::complete: break;
    }
    return "";
}

// Many names over the same bytes are open at once, a file each: as many as
// the system lets this process have.
void raise_open_file_limit() {
    struct rlimit lim;
    // Only the soft limit is raised, up to the hard limit; if it cannot be read or set, the run
    // goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

int main(int argc, char **argv) {
    // fnmatch() reads names and patterns as UTF-8 characters.
    if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "");
    // Starting at 256 keeps the long-only option codes clear of every character getopt_long can
    // return for a short option.
    enum { opt_offset = 256, opt_version };
    static const struct option long_options[] = {
        {"list", no_argument, nullptr, 'l'},         {"test", no_argument, nullptr, 't'},
        {"pipe", no_argument, nullptr, 'p'},         {"quiet", no_argument, nullptr, 'q'},
        {"filter", required_argument, nullptr, 'F'}, {"offset", required_argument, nullptr, opt_offset},
        {"version", no_argument, nullptr, opt_version}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    extractor::settings set;
    bool quiet = false;
    bool offset_given = false;
    int modes = 0;
    // With opterr at 0 and a leading ':' in the option string, getopt_long prints nothing and
    // returns ':' for a missing value and '?' for an unknown option; both cases are worded below.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":ltpqF:h", long_options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'h': fputs(usage_text, stdout); return 0;
        case opt_version: printf("pellor-extract (Pellor) %s\n", PELLOR_VERSION); return 0;
        // Every mode option is counted, a repeated one included, so "-l -l" is refused below just
        // as "-l -t" is; set.run_mode keeps the last one given.
        case 'l': set.run_mode = mode::list; modes++; break;
        case 't': set.run_mode = mode::test; modes++; break;
        case 'p': set.run_mode = mode::pipe; modes++; break;
        case 'q': quiet = true; break;
        case 'F': set.filters.push_back(optarg); break;
        case opt_offset: {
            char *end;
            errno = 0;
            // Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x200" gives 512. The test
            // for '-' refuses a negative value, which strtoul would accept and negate, and
            // trailing text or any value over 2147483647 is refused as well.
            unsigned long v = strtoul(optarg, &end, 0);
            if (errno || end == optarg || *end || v > 0x7fffffff || optarg[0] == '-') {
                fprintf(stderr, "pellor-extract: --offset takes a byte count from 0 to 2147483647\n");
                return 2;
            }
            // An explicit offset is used as given: it skips find_cabinet() below, and nothing
            // checks that a cabinet starts there.
            set.window = (uint32_t)v;
            offset_given = true;
            break;
        }
        case ':':
            // argv[optind - 1] is the option word that lacked its value, so it is shown as the
            // user typed it.
            fprintf(stderr, "pellor-extract: %s needs a value\n", argv[optind - 1]);
            return usage();
        default:
            // optopt is nonzero for an unknown short option and zero for an unknown long one, in
            // which case the whole word is printed.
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
    const mode m = set.run_mode;
    std::vector<std::string> args(argv + optind, argv + argc);
    // Only extract mode takes a DIR; the other modes take the cabinet alone, and no arguments at
    // all is wrong usage.
    if (args.empty() || args.size() > (m == mode::extract ? 2u : 1u)) return usage();
    const std::string &cab = args[0];
    set.out_dir = args.size() > 1 ? args[1] : ".";

    struct stat st;
    // The stat comes first, so a missing or unreadable file is reported with the system's error
    // text before any format detection.
    if (stat(cab.c_str(), &st) != 0) return fail(cab + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(cab + " is a folder; give the cabinet or package file to extract");
    if (!offset_given) {
        extractor::location loc = extractor::find_cabinet(cab);
        switch (loc.what) {
        // The offset found, a package's stub length or the start of a bare cabinet, becomes the
        // window the extractor reads from.
        case extractor::found::cabinet: set.window = loc.offset; break;
        case extractor::found::unknown:
            return fail(cab + " is neither a cabinet nor a Pellor package (no \"MSCF\" or \"MZ\" at its start); "
                              "if a cabinet lies inside it, give its position with --offset N");
        case extractor::found::not_a_package:
            return fail(cab + " is a Windows program but not a Pellor package (" + loc.why +
                        "); if a cabinet lies inside it, give its position with --offset N");
        case extractor::found::no_cabinet_at_sfxsize:
            return fail(cab + ": the stub reads its cabinet at byte " + std::to_string(loc.offset) +
                        ", but no cabinet starts there; a package whose stub was signed or changed before the "
                        "cabinet was appended shows \"The file attached is not a CAB file.\" on Windows too (sign "
                        "the finished package, never the bare stub)");
        }
    }
    if (m == mode::extract) {
        std::string part;
        // make_dirs() sets part to the path prefix that failed; ENOTDIR with part equal to the
        // whole DIR means DIR itself exists as something other than a folder.
        if (!extractor::make_dirs(set.out_dir, part)) {
            if (errno == ENOTDIR && part == set.out_dir)
                return fail(set.out_dir + " exists and is not a folder; give a folder to extract into");
            return fail("cannot create the folder " + part + ": " + strerror(errno));
        }
        // An interrupted extraction leaves no partial file behind.
        extractor::remove_partial_files_on({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
    }
    // A file over the size limit fails with EFBIG and is removed like any
    // other that cannot be written.
    signal(SIGXFSZ, SIG_IGN);
    raise_open_file_limit();

    if (!quiet && m == mode::extract) printf("Extracting %s\n", cab.c_str());
    if (!quiet && m == mode::test) printf("Testing %s\n", cab.c_str());
    terminal out(m, quiet);
    // The listener gets every per-file event while the run goes on; the outcome carries the totals
    // and the reason the run ended.
    extractor::outcome r = extractor::run(set, cab, out);
    if (r.end != extractor::ending::complete) report(ending_message(r, cab, m));
    if (m == mode::list) {
        // The totals are printed even after an early end, counting only what was listed before it.
        printf("%llu files, %llu bytes\n", r.listed_files, r.listed_bytes);
        return r.ok() ? 0 : 1;
    }
    // The total is failed plus good, so files never reached after an early end are not counted
    // here; ending_message() covers those.
    if (r.files_failed) {
        report(std::to_string(r.files_failed) + " of " + std::to_string(r.files_failed + r.files_ok) + " files " +
               (m == mode::test   ? "failed the test"
                : m == mode::pipe ? "could not be written"
                                  : "could not be extracted") +
               " (named above)");
    } else if (r.ok() && m == mode::test && !quiet) {
        printf("%llu files, %llu bytes: no errors\n", r.files_ok, r.bytes_ok);
    }
    // Each mode except list ends here: 0 only when r.ok(), otherwise 1.
    return r.ok() ? 0 : 1;
}
