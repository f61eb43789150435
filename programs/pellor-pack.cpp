// pellor-pack - makes a package: a stub followed by a cabinet of the
// installation's files.
//
//   pellor-pack [-o PACKAGE] [-f] [-m none|mszip|lzx[:15..21]] [--fast|--best] [-j N] [--stub x86|x64|PATH]
//               [--icon FILE.ico] [--version-info KEY=VALUE]... [--manifest LEVEL]
//               [--run PROGRAM] [--args "ARGS"] [--pass-args] [--exit-code] [--no-message-boxes]
//               [--start-in-work-dir] [--wait-all] [-q] [--no-verify] FILE|DIR...
//   pellor-pack [-f] [--icon ...] [--run ...] STUB CABINET OUTPUT   (a cabinet made by another tool)
//
// The front end of the pack library (pack/pack.h), which checks, writes
// and verifies: here are the arguments, the stub chosen and dressed (icon,
// version information, manifest, settings), progress and the summary, the
// signals that must not leave the temporary file behind, and the exit
// statuses.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "embedded_stubs.h"
#include "file_sink.h"
#include "pack.h"
#include "pellor_version.h"
#include "stub_image.h"
#include "stub_resources.h"

namespace {

// Printed by -h on stdout; for wrong usage, usage_error() only points to --help and does not print
// this text.
const char usage_text[] =
    "usage: pellor-pack [-o PACKAGE] [-f] [-m METHOD] [--fast|--best] [-j N] [--stub x86|x64|PATH]\n"
    "                   [--icon FILE.ico] [--version-info KEY=VALUE]... [--manifest LEVEL]\n"
    "                   [--run PROGRAM] [--args \"ARGS\"] [--pass-args] [--exit-code]\n"
    "                   [--no-message-boxes] [--start-in-work-dir] [--wait-all]\n"
    "                   [-q] [--no-verify] FILE|DIR...\n"
    "       pellor-pack [-f] [--icon ...] [--version-info ...] [--manifest ...] [--run ...] [--args ...]\n"
    "                   [--pass-args] [--exit-code] [--no-message-boxes] [--start-in-work-dir]\n"
    "                   [--wait-all] STUB CABINET OUTPUT\n"
    "\n"
    "Makes PACKAGE, one Windows program that extracts the files given, and the\n"
    "files at the top level of each folder given, into a fresh temporary folder\n"
    "on the user's machine and runs setup.exe from there (or the program --run\n"
    "names). Files are stored in name order (grouped by extension) under their\n"
    "own names; names outside ASCII are stored as UTF-8 and reach the user\n"
    "unchanged.\n"
    "\n"
    "Before anything is written, the inputs are checked and each problem is\n"
    "reported with the file it concerns: no setup.exe among the names (nor the\n"
    "program --run names), a name\n"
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
    "  -j N             compress on N threads (default: one per processor; give\n"
    "                   -j for reproducible builds, since the package depends on\n"
    "                   it). Above 8 MiB the files go into folders of about equal\n"
    "                   size coded at once: packages within about 0.1% of\n"
    "                   -j 1's, for more CPU time in all\n"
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
    "\n"
    "  What the package runs and how (for deployment tools; see README). Any of\n"
    "  these stores the choices in the stub, where the package's signature\n"
    "  covers them; without them the package runs setup.exe with no arguments\n"
    "  and ends with status 1 after a complete run, 0 after a stop.\n"
    "  --run PROGRAM    the file of the package to start instead of setup.exe:\n"
    "                   an .exe, or an .msi, which the package installs with the\n"
    "                   system's msiexec.exe /i (either stub: the system's\n"
    "                   installer service does the install). Named as stored,\n"
    "                   ASCII case ignored; no .bat, .cmd or scripts\n"
    "  --args \"ARGS\"    fixed arguments, one string put after the program as\n"
    "                   it is (/S, or /qn for an .msi)\n"
    "  --pass-args      the package's own arguments follow the fixed ones\n"
    "  --exit-code      the package ends with the program's exit code; a run\n"
    "                   that stops ends with 1603\n"
    "  --no-message-boxes  a stop goes to the event log (source Pellor), never\n"
    "                   into a message box, even on a visible desktop (none is\n"
    "                   ever shown where nobody can see it)\n"
    "  --start-in-work-dir  the program starts in the folder the files were\n"
    "                   extracted to, not in the package's current folder\n"
    "  --wait-all       wait for every process the program starts, not only the\n"
    "                   program (those that leave its job, such as an elevation\n"
    "                   through ShellExecute, are not waited for)\n"
    "\n"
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
    "--version-info, --manifest and the options of what the package runs (--run\n"
    "then names a file of the cabinet), and refuses an existing OUTPUT without\n"
    "-f.\n"
    "\n"
    "exit status: 0 package written (warnings may have been shown), 1 refused:\n"
    "a check failed (an existing PACKAGE without -f, an icon that is not an\n"
    ".ico, a version that is not four numbers, an unknown key, a --run that\n"
    "names no .exe or .msi of the package included) and nothing was written, 2 wrong usage, 3 a file could not be read or changed\n"
    "while it was read, or the package could not be written, 4 the package did\n"
    "not read back as packed (nothing was written; please report it).\n";

// These values are the exit statuses the help text lists.
enum exit_status { exit_ok = 0, exit_refused = 1, exit_usage = 2, exit_io = 3, exit_verify = 4 };

int usage_error(const std::string &msg) {
    // Every usage error returns 2 and ends with a pointer to --help.
    fprintf(stderr, "pellor-pack: %s\n(pellor-pack --help explains the options)\n", msg.c_str());
    return exit_usage;
}

int fail(int status, const std::string &msg) {
    fprintf(stderr, "pellor-pack: %s\n", msg.c_str());
    return status;
}

// Maps the pack library's failure kinds onto exit statuses; the return after the switch treats any
// value outside the enumerators as an I/O failure.
int status_of(pack::failure kind) {
    switch (kind) {
    case pack::failure::none: return exit_ok;
    case pack::failure::refused: return exit_refused;
    case pack::failure::io: return exit_io;
    case pack::failure::verify: return exit_verify;
    }
    return exit_io;
}

// Reports the library's own message and exits with the status that matches its kind.
int fail(const pack::outcome &o) { return fail(status_of(o.kind), o.message); }

// Warnings, then errors; false when there were errors.
bool report(const pack::findings &f) {
    // Warnings never stop the run; only errors make this return false, and then one closing line
    // gives their count, for example "(3 problems)".
    for (const std::string &w : f.warnings) fprintf(stderr, "pellor-pack: warning: %s\n", w.c_str());
    for (const std::string &e : f.errors) fprintf(stderr, "pellor-pack: %s\n", e.c_str());
    if (!f.errors.empty())
        fprintf(stderr, "pellor-pack: nothing written (%zu problem%s)\n", f.errors.size(),
                f.errors.size() == 1 ? "" : "s");
    return f.errors.empty();
}

// ---------------------------------------------------------------- methods

// "none", "mszip", "lzx" or "lzx:15".."lzx:21"; false with advice when the
// text names no method.
bool parse_method(const std::string &text, pcomp::method &m, std::string &error) {
    if (text == "none") {
        m.kind = pcomp::method::none;
        return true;
    }
    if (text == "mszip") {
        m.kind = pcomp::method::mszip;
        return true;
    }
    // A bare "lzx" means the largest window, 21 bits.
    if (text == "lzx") {
        m.kind = pcomp::method::lzx;
        m.window_bits = 21;
        return true;
    }
    // Only "lzx:" followed by exactly two digits, the first of them 1 or 2, gets this far, so
    // "lzx:9" and "lzx:015" fail here; "lzx:22" passes this test but fails the range check and
    // reaches the error below. On failure m is left untouched.
    if (text.size() == 6 && text.compare(0, 4, "lzx:") == 0 && text[4] >= '1' && text[4] <= '2' &&
        text[5] >= '0' && text[5] <= '9') {
        unsigned bits = (unsigned)(text[4] - '0') * 10 + (unsigned)(text[5] - '0');
        if (bits >= 15 && bits <= 21) {
            m.kind = pcomp::method::lzx;
            m.window_bits = bits;
            return true;
        }
    }
    error = "unknown method \"" + text + "\": give none, mszip, lzx or lzx:15 to lzx:21 (the window size in bits)";
    return false;
}

// "1".."256", -j's value; false for anything else.
bool parse_threads(const std::string &text, unsigned &threads) {
    // At most three characters, all digits, so there is no sign, space or overflow; the range
    // check then refuses "0" and 257 to 999.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 256) return false;
    threads = (unsigned)v;
    return true;
}

// --------------------------------------------------------------- the stub

// The stub --stub names: one built in, or a file.
bool load_stub(const std::string &which, std::vector<uint8_t> &stub, std::string &shown, std::string &error) {
    // The built-in names are tested first, so a stub file actually named x86 in the current folder
    // has to be given as ./x86.
    if (which == "x86" || which == "x64") {
        const embedded_stub &e = which == "x86" ? embedded_x86() : embedded_x64();
        // A null data pointer marks a stub that was not built into this binary.
        if (!e.data) {
            error = "this pellor-pack was built without the " + which +
                    " stub (its cross build was missing); build it (make dist) or give --stub PATH";
            return false;
        }
        stub.assign(e.data, e.data + e.size);
        shown = "the built-in " + which + " stub";
    } else {
        pack::outcome r = pack::load_stub_file(which, stub);
        if (!r.ok()) {
            error = r.message;
            return false;
        }
        shown = which;
    }
    // Built-in stubs and stub files alike go through check_stub(), which also supplies the refusal
    // message.
    pack::outcome r = pack::check_stub(stub, shown);
    if (!r.ok()) error = r.message;
    return r.ok();
}

// --------------------------------------------------------------- progress

double now() {
    struct timespec ts;
    // The monotonic clock keeps the rate and the 0.2 s pacing steady when the wall clock is
    // changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

struct progress {
    bool shown = false;
    // last starts at 0, so the first update always prints; start is the moment the progress object
    // is made.
    double start = now(), last = 0;
    uint64_t total = 0;

    // The ratio is of the bytes whose blocks are written, which on
    // threads come a folder at a time, behind the reading.
    void update(uint64_t done, uint64_t coded, uint64_t packed, bool force = false) {
        if (!shown) return;
        double t = now();
        // Redraws at most every 0.2 seconds unless force is set, which the caller uses for the
        // final totals.
        if (!force && t - last < 0.2) return;
        last = t;
        // The elapsed time is floored at a millisecond, so a very early call does not divide by
        // zero.
        double secs = t - start > 1e-3 ? t - start : 1e-3;
        // The leading carriage return redraws the same line; MB here means 10^6 bytes.
        fprintf(stderr, "\r  %.1f of %.1f MB, %.1f MB/s", done / 1e6, total / 1e6, done / 1e6 / secs);
        // The ratio appears only once some bytes have been coded: 250 packed of 1000 coded shows
        // 25.0%.
        if (coded) fprintf(stderr, ", ratio %.1f%%", 100.0 * (double)packed / (double)coded);
        fprintf(stderr, "  ");
        fflush(stderr);
    }
    void clear() {
        // Writes 60 spaces between two carriage returns to blank the progress line before anything
        // else is printed on stderr.
        if (shown) fprintf(stderr, "\r%60s\r", "");
    }
};

// ---------------------------------------------------------------- signals

// The temporary file of this run, for the signal handler: set and cleared
// with the signals below held off, so the handler sees no path or a whole
// one.
const char *volatile temp_to_remove = nullptr;

// The signals that remove the temporary file, and also the ones held off while its name is handed
// over.
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the temporary file and ends the process by the same signal, as
// if the handler had not been there.
void remove_temp_and_stop(int sig) {
    // The pointer is read once and then unlinked, a call that may be made from a signal handler.
    if (const char *p = temp_to_remove) unlink(p);
    // The handler runs with this signal blocked, so the raised signal stays pending until the
    // handler returns and is then taken with the default action, ending the process by that
    // signal.
    signal(sig, SIG_DFL);
    raise(sig);
}

void handle_signals() {
    struct sigaction sa;
    // Every stop signal is in sa_mask, so a second stop signal cannot interrupt the handler
    // halfway through the unlink.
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
    // Blocks the stop signals for the object's lifetime; the destructor restores the mask that was
    // in force before, not an empty one.
    signals_held() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : stop_signals) sigaddset(&s, sig);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// The package's file sink, its temporary file known to the signal handler
// for as long as it exists.
struct package_file {
    pack::file_sink sink;

    // The sink is created and the handler's pointer is set under one hold, so a stop signal cannot
    // arrive between the file appearing and the handler knowing its name.
    bool create(const std::string &output, std::string &error) {
        signals_held held;
        if (!sink.create(output, error)) return false;
        temp_to_remove = sink.temp_path().c_str();
        return true;
    }
    // The pointer is cleared only after a successful commit, once the temporary name no longer
    // exists; a failed commit leaves it set, so a signal still removes the file.
    bool commit(const std::string &output, std::string &error) {
        signals_held held;
        if (!sink.commit(output, error)) return false;
        temp_to_remove = nullptr;
        return true;
    }
    // Runs on every return from pack_files and pack_cabinet, the early failures included, and
    // clears the pointer under a hold so the handler never sees a stale one.
    ~package_file() {
        signals_held held;
        sink.discard();
        temp_to_remove = nullptr;
    }
};

// -------------------------------------------------------------- the forms

struct options {
    std::string output;
    pcomp::method method;
    std::string stub = "x86";
    bool quiet = false, verify = true, force = false;
    unsigned threads = 0; // -j; 0: one per processor
    stubres::branding brand; // icon, version information, manifest
    pack::run_settings run;  // --run, --args and the flags: the stub's settings
    pack::dating dates; // SOURCE_DATE_EPOCH, or each file's own time
    // Only the starting value; main replaces it with 0777 less the umask before any packing.
    mode_t mode = 0755; // the package's: executable, less the umask
    std::vector<std::string> args;
};

// The ratio is package bytes over input bytes, stub included: 1,000,000 in and 400,000 out prints
// 40.0%. Empty input prints 100.0%.
void summary(const options &o, size_t files, uint64_t in_bytes, uint64_t package_bytes, double secs,
             const std::string &method) {
    if (o.quiet) return;
    printf("%s: %zu file%s, %s bytes in, %s bytes package, ratio %.1f%%, %s, %.1f s\n",
           pack::base_name(o.output).c_str(), files, files == 1 ? "" : "s", pack::thousands(in_bytes).c_str(),
           pack::thousands(package_bytes).c_str(),
           in_bytes ? 100.0 * (double)package_bytes / (double)in_bytes : 100.0, method.c_str(), secs);
}

// Steps in order: plan and check the inputs, load and dress the stub, create the temporary file,
// write, finish with the mode, read back, rename into place. Nothing touches disk until the checks
// and the stub have passed.
int pack_files(const options &o) {
    double started = now();
    pack::request req;
    req.inputs = o.args;
    req.output = o.output;
    req.force = o.force;
    req.dates = o.dates;
    req.run = o.run;
    struct stat stub_st;
    // A stub file that exists is handed to the plan beside the inputs, so the checks on the output
    // take it into account as they do the inputs.
    if (o.stub != "x86" && o.stub != "x64" && stat(o.stub.c_str(), &stub_st) == 0)
        req.also_sources.push_back({o.stub, stub_st});
    pack::plan plan = pack::make_plan(req);
    // Any error found while planning refuses the run with status 1, before the stub is even
    // loaded.
    if (!report(plan.found)) return exit_refused;

    std::vector<uint8_t> stub;
    std::string stub_shown, error;
    if (!load_stub(o.stub, stub, stub_shown, error)) return fail(exit_refused, error);
    // The stub is dressed with plan.run, the run settings as the plan resolved them against the
    // stored names, not with the raw o.run.
    pack::outcome dressed = pack::dress_stub(stub, o.brand, plan.run, stub_shown);
    if (!dressed.ok()) return fail(dressed);

    package_file out;
    if (!out.create(o.output, error)) return fail(exit_io, error);
    progress p;
    // Progress is drawn only when not quiet and stderr is a terminal; update() checks shown before
    // doing anything.
    p.shown = !o.quiet && isatty(2);
    for (const pack::entry &e : plan.entries) p.total += e.stored.size;
    pack::written w;
    pcomp::parallel par;
    par.threads = o.threads ? o.threads : pack::processor_count();
    pack::outcome r = pack::write_package(stub, plan.entries, o.method, out.sink,
                                          [&](uint64_t done, uint64_t coded, uint64_t packed) {
                                              p.update(done, coded, packed);
                                          },
                                          w, par);
    // The forced final update shows the totals, with the ratio of the cabinet alone (package bytes
    // less the stub) over the input.
    if (r.ok()) p.update(w.in_bytes, w.in_bytes, w.package_bytes - stub.size(), true);
    // The progress line is cleared before any failure message, so the message does not land on the
    // end of it.
    p.clear();
    if (!r.ok()) return fail(r);
    if (!out.sink.finish(o.mode, error)) return fail(exit_io, error);

    if (o.verify) {
        // The message ends in a carriage return and no newline, so the clear() that follows blanks
        // it.
        if (p.shown) fprintf(stderr, "  reading the package back...\r");
        // The read-back uses the same thread count as the packing and checks the stored run
        // settings as well as the files.
        r = pack::verify_package(out.sink, stub.size(), plan.entries, par.threads, plan.run);
        p.clear();
        if (!r.ok()) return fail(r);
    }
    // The rename into place happens only after the read-back has passed or was skipped with
    // --no-verify; before that, every failure leaves only the temporary file, which package_file
    // removes.
    if (!out.commit(o.output, error)) return fail(exit_io, error);
    summary(o, plan.entries.size(), w.in_bytes, w.package_bytes, now() - started, pcomp::method_name(o.method));
    return exit_ok;
}

// The older form: a cabinet made elsewhere, checked through the library's
// own reading of its names, appended to a stub file.
int pack_cabinet(const options &o) {
    double started = now();
    const std::string &stub_path = o.args[0], &cab_path = o.args[1];
    std::vector<uint8_t> stub;
    std::string shown, error;
    if (!load_stub(stub_path, stub, shown, error)) return fail(exit_refused, error);
    // The cabinet is checked against the stub as it will be; --run's name
    // as given and as stored differ in ASCII case only, so the stub dressed
    // with either is as long.
    pack::run_settings run = o.run;
    // The dressed copy serves only to measure the stub the cabinet will follow; the stub that is
    // written is dressed again below with run as the check leaves it.
    std::vector<uint8_t> dressed = stub;
    pack::outcome r = pack::dress_stub(dressed, o.brand, run, shown);
    if (!r.ok()) return fail(r);

    pack::given_cabinet cab;
    // The dressed stub's length is passed so the cabinet is loaded as it will sit in the package,
    // right after that stub.
    if (!(r = pack::load_cabinet(cab_path, dressed.size(), cab)).ok()) return fail(r);
    pack::findings f;
    // run is passed by address, and it is this run, after the check, that dresses the stub and is
    // checked again on read-back.
    pack::check_cabinet_names(cab, f, &run);
    std::vector<pack::source> sources;
    // The stub and cabinet files that exist are the sources the output must not be, or must not
    // replace without -f.
    for (const std::string &path : {stub_path, cab_path}) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) sources.push_back({path, st});
    }
    pack::check_output(o.output, sources, o.force, f);
    if (!report(f)) return exit_refused;
    if (!(r = pack::dress_stub(stub, o.brand, run, shown)).ok()) return fail(r);

    package_file out;
    if (!out.create(o.output, error)) return fail(exit_io, error);
    if (!(r = pack::write_appended(stub, cab, out.sink)).ok()) return fail(r);
    if (!out.sink.finish(o.mode, error)) return fail(exit_io, error);
    if (o.verify && !(r = pack::verify_appended(out.sink, stub.size(), cab, run)).ok()) return fail(r);
    if (!out.commit(o.output, error)) return fail(exit_io, error);
    uint64_t in_bytes = 0;
    // The input size is the sum of the sizes stored in the cabinet's list; the package size is
    // stub plus cabinet bytes as given.
    for (const auto &n : cab.names.files) in_bytes += n.size;
    summary(o, cab.names.files.size(), in_bytes, stub.size() + cab.bytes.size(), now() - started,
            "cabinet as given");
    return exit_ok;
}

// The older form is three arguments and no option but those it takes too
// (-f, -q, --no-verify, the icon, version, manifest and settings), the first a Pellor
// stub and the second a cabinet; anything else is a list of files.
bool is_old_form(const options &o, bool any_option) {
    // Any option counted in any_option, or any number of arguments other than three, means a list
    // of files.
    if (any_option || o.args.size() != 3) return false;
    // One buffer serves both reads: first the cabinet signature, then up to the first 64 KiB of
    // the stub, where the size tag is searched for, so a tag further in is not found.
    std::vector<uint8_t> head(1 << 16);
    FILE *f = fopen(o.args[1].c_str(), "rb");
    size_t n = f ? fread(head.data(), 1, 4, f) : 0;
    if (f) fclose(f);
    // A second file that cannot be opened, is shorter than four bytes or lacks the cabinet
    // signature means the new form.
    if (n != 4 || memcmp(head.data(), cabfmt::signature, 4) != 0) return false;
    f = fopen(o.args[0].c_str(), "rb");
    n = f ? fread(head.data(), 1, head.size(), f) : 0;
    if (f) fclose(f);
    // Trimmed to what was read, so the search never looks at bytes past the end of a short stub.
    head.resize(n);
    return !pe::find_bytes(head, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH).empty();
}

} // namespace

int main(int argc, char **argv) {
    // The handlers are installed first, so any temporary file made later in the run is covered.
    handle_signals();
    options o;
    // The umask can only be read by setting it, so it is put back at once; a umask of 022 gives
    // mode 0755.
    mode_t mask = umask(0);
    umask(mask);
    o.mode = 0777 & ~mask;
    bool any_option = false, output_given = false, fast = false, best = false;
    std::string error;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, whatever it looks like, so a value
        // starting with '-' is accepted; returns false when none is left.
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
            // The continue skips the any_option marking at the bottom of the loop, which leaves
            // the older form open.
            continue; // the older form takes it too
        } else if (a == "--fast" || a == "--best") {
            (a == "--fast" ? fast : best) = true;
        } else if (stubres::is_option(a)) {
            std::string v;
            if (!value(v)) return usage_error(a + " needs a value");
            if (!stubres::add_option(o.brand, a, v, error)) return fail(exit_refused, error);
            continue; // the older form takes them too
        } else if (bool takes_value = false; pack::is_run_option(a, takes_value)) {
            std::string v;
            if (takes_value && !value(v))
                return usage_error(a + (a == "--run" ? " needs the file of the package to start (an .exe or an .msi)"
                                                     : " needs the fixed arguments, as one string"));
            if (!pack::add_run_option(o.run, a, v, error)) return fail(exit_refused, error);
            continue; // the older form takes them too
        } else if (a == "-o") {
            // An explicit empty name after -o is refused as well as a missing one.
            if (!value(o.output) || o.output.empty()) return usage_error("-o needs the package's file name");
            output_given = true;
        } else if (a == "-m") {
            std::string m;
            if (!value(m)) return usage_error("-m needs a method: none, mszip, lzx or lzx:15 to lzx:21");
            if (!parse_method(m, o.method, error)) return usage_error(error);
        } else if (a == "-j" || (a.size() > 2 && a.compare(0, 2, "-j") == 0)) {
            std::string n = a.substr(2);
            if (n.empty() && !value(n)) return usage_error("-j needs a number of threads, 1 to 256");
            if (!parse_threads(n, o.threads)) return usage_error("-j " + n + ": give a number of threads, 1 to 256");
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
        // Reached only by the branches with no continue, so the options counted here are exactly
        // the ones the older form does not take; -q and --no-verify are excused.
        if (a != "-q" && a != "--quiet" && a != "--no-verify") any_option = true;
    }
    if (fast && best) return usage_error("--fast and --best: give one of them");
    // --fast is refused with any method other than LZX, which is the only one it applies to.
    if (fast && o.method.kind != pcomp::method::lzx)
        return usage_error("--fast chooses LZX's level; " + pcomp::method_name(o.method) + " has one level");
    o.method.fast = fast;
    if (o.args.empty()) return usage_error("give the files or folders to pack");
    // An empty value, trailing text, overflow or a negative number is refused; a valid value fixes
    // every file's date to that instant.
    if (const char *epoch = getenv("SOURCE_DATE_EPOCH")) {
        char *end;
        errno = 0;
        long long v = strtoll(epoch, &end, 10);
        if (!*epoch || *end || errno || v < 0)
            return usage_error(std::string("SOURCE_DATE_EPOCH is \"") + epoch +
                               "\"; it must be a time in seconds since 1970-01-01 00:00:00 UTC");
        o.dates.fixed = true;
        o.dates.when = (time_t)v;
    }
    // Decided only after every option has been read, since any option that counts rules out the
    // older form.
    if (is_old_form(o, any_option)) {
        o.output = o.args[2];
        return pack_cabinet(o);
    }
    if (!output_given) {
        // Without -o, the name comes from the first argument that is an existing folder, for
        // example a folder with base name app gives app-setup.exe in the current folder.
        auto folder = std::find_if(o.args.begin(), o.args.end(), [](const std::string &a) {
            struct stat st;
            return stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        });
        std::string name = folder == o.args.end() ? "" : pack::base_name(*folder);
        // A base name of "/", "." or ".." gives no usable package name, so -o is asked for
        // instead.
        if (folder == o.args.end() || name == "/" || name == "." || name == "..")
            return usage_error("give the package to write with -o PACKAGE");
        o.output = name + "-setup.exe";
    }
    return pack_files(o);
}
