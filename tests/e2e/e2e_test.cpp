// e2e_test.cpp - packages run end to end under Wine, as a user would run
// them: a stub with a cabinet appended, started by harness.exe, which
// reports every message box (and presses OK) and the exit status. The
// setup.exe inside is fake_setup.exe, which logs what it was given.
//
// What the tests hold the launcher to: a complete run ends with status 1
// and leaves nothing in %TEMP%; every failure shows exactly one box
// captioned "Pellor" with an exact text, ends with status 0 and leaves on
// disk what was made so far. Paths in the texts are rebuilt here from the
// TMP the run was given and the PELLOR<hex> directory found afterwards.
//
// Configuration (environment first, then the values CMake compiled in):
//   PELLOR_X64_STUB, PELLOR_X86_STUB     the built stubs (tests skip without;
//                                        PELLOR_STUB_X64/_X86 are read too)
//   PELLOR_WIN_TOOLS                     dir of harness.exe, fake_setup.exe
//   PELLOR_WIN_TOOLS_X86                 dir of their 32-bit builds (probes
//                                        that must match the x86 stub)
//   PELLOR_FIXED_RANDOM                  fixed_random.so (fixed_random.cpp)
//   PELLOR_PACK                          the host tool pellor-pack
//   PELLOR_WINE_ENV                      scripts/wine-env.sh (Xvfb, wineserver);
//                                        an environment already up (its env
//                                        file in PELLOR_WINE_STATE) is reused
//   PELLOR_E2E_SCRATCH                   where each test gets a directory
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cabwriter.h"
#include "icowriter.h"
#include "msi_builder.h"
#include "samples.h"
#include "testdata.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

// ---------------------------------------------------------------- settings

std::string setting(const char *name, const char *built_in) {
    const char *v = getenv(name);
    return v && *v ? v : built_in;
}

struct Settings {
    std::string stub64 = setting("PELLOR_X64_STUB", setting("PELLOR_STUB_X64", PELLOR_X64_STUB_DEFAULT).c_str());
    std::string stub86 = setting("PELLOR_X86_STUB", setting("PELLOR_STUB_X86", PELLOR_X86_STUB_DEFAULT).c_str());
    std::string tools = setting("PELLOR_WIN_TOOLS", PELLOR_WIN_TOOLS_DEFAULT);
    std::string tools86 = setting("PELLOR_WIN_TOOLS_X86", PELLOR_WIN_TOOLS_X86_DEFAULT);
    std::string fixed_random = setting("PELLOR_FIXED_RANDOM", PELLOR_FIXED_RANDOM_DEFAULT);
    std::string pack = setting("PELLOR_PACK", PELLOR_PACK_DEFAULT);
    std::string wine_env = setting("PELLOR_WINE_ENV", PELLOR_WINE_ENV_DEFAULT);
    std::string scratch = setting("PELLOR_E2E_SCRATCH", PELLOR_E2E_SCRATCH_DEFAULT);
    std::string harness() const { return tools + "/harness.exe"; }
    std::string fake_setup() const { return tools + "/fake_setup.exe"; }
    std::string probe() const { return tools + "/msgbox_probe.exe"; }
    std::string resource_probe() const { return tools + "/resource_probe.exe"; }
};

const Settings &settings() {
    static Settings s;
    return s;
}

// -------------------------------------------------------------- host side

bytes read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &p, const bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Bytes no compressor shrinks, for files whose size must hold.
bytes noise(size_t n, uint32_t seed) { return lcg_noise(n, seed); }

struct Proc {
    int status = -1; // exit status, or -1 when killed
    bool hung = false;
    std::string out;
    std::string err; // its standard error (passed on to ours as well)
};

// Runs argv with stdout and stderr captured. Reading stops once the
// process itself has exited: Wine processes it started may hold the pipes
// open longer. Wine's debug channels write to stderr, which the test's own
// stderr gets a copy of, as when it was simply inherited.
Proc run_command(const std::vector<std::string> &argv, const std::string &cwd,
                 const std::vector<std::string> &env, int timeout_s) {
    Proc r;
    int fds[2], efds[2];
    if (pipe(fds) != 0) return r;
    if (pipe(efds) != 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        dup2(efds[1], 2);
        close(fds[0]);
        close(fds[1]);
        close(efds[0]);
        close(efds[1]);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    close(efds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(efds[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    auto drain_err = [&] {
        while ((n = read(efds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
    };
    time_t deadline = time(nullptr) + timeout_s;
    bool exited = false;
    int wstatus = 0;
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {efds[0], POLLIN, 0}};
        poll(p, 2, 50);
        bool eof = false;
        drain_err();
        while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
        if (n == 0) eof = true;
        if (exited || eof) break;
        if (waitpid(pid, &wstatus, WNOHANG) == pid) exited = true; // one more drain
        if (!exited && time(nullptr) > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            r.hung = true;
            break;
        }
    }
    close(fds[0]);
    if (!exited && !r.hung) waitpid(pid, &wstatus, 0);
    drain_err();
    close(efds[0]);
    if (!r.err.empty()) fwrite(r.err.data(), 1, r.err.size(), stderr);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

// --------------------------------------------------------- wine environment

// Started on first use (so listing or skipping tests costs nothing) and
// stopped at the end only if this process was the one that started it.
class WineEnvironment : public testing::Environment {
public:
    static bool ensure(std::string *why) {
        static int state = 0; // 0 untried, 1 up, 2 failed
        static std::string failure;
        if (state == 0 && already_up()) state = 1;
        if (state == 0) {
            started_ = true;
            std::string cmd = "'" + settings().wine_env + "' start --owner " + owner();
            FILE *f = popen(cmd.c_str(), "r");
            std::string out;
            char buf[512];
            while (f && fgets(buf, sizeof buf, f)) out += buf;
            int rc = f ? pclose(f) : -1;
            if (rc != 0) {
                state = 2;
                failure = cmd + " failed (" + std::to_string(rc) + ")";
            } else {
                apply_exports(out);
                state = getenv("PELLOR_WINE") ? 1 : 2;
                if (state == 2) failure = cmd + " printed no PELLOR_WINE";
            }
        }
        if (state == 2 && why) *why = failure;
        return state == 1;
    }
    void TearDown() override {
        std::string cmd = "'" + settings().wine_env + "' stop --owner " + owner();
        if (started_ && system(cmd.c_str()) != 0) fprintf(stderr, "%s failed\n", cmd.c_str());
    }

private:
    static inline bool started_ = false;

    // The script's answer costs half a second, once per test process under
    // CTest; its env file and a live Xvfb say the same. (A wineserver that
    // went away would only make starts slower: Wine starts one itself.)
    static bool already_up() {
        std::string state = setting("PELLOR_WINE_STATE", PELLOR_WINE_STATE_DEFAULT);
        std::ifstream env(state + "/env"), pid_file(state + "/xvfb.pid");
        long pid = 0;
        if (!env || !(pid_file >> pid) || pid <= 0 || kill((pid_t)pid, 0) != 0) return false;
        std::string out((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        apply_exports(out);
        return getenv("PELLOR_WINE") && getenv("DISPLAY");
    }

    static std::string owner() { return "e2e-" + std::to_string(getpid()); }

    // Lines of the form: export A='x' B=y
    static void apply_exports(const std::string &out) {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 7, "export ") != 0) continue;
            size_t i = 7;
            while (i < line.size()) {
                while (i < line.size() && line[i] == ' ') i++;
                size_t eq = line.find('=', i);
                if (eq == std::string::npos) break;
                std::string name = line.substr(i, eq - i), value;
                i = eq + 1;
                if (i < line.size() && line[i] == '\'') {
                    size_t end = line.find('\'', i + 1);
                    value = line.substr(i + 1, end - i - 1);
                    i = end == std::string::npos ? line.size() : end + 1;
                } else {
                    size_t end = line.find(' ', i);
                    value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
                    i = end == std::string::npos ? line.size() : end;
                }
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }
};

const testing::Environment *const kWine = testing::AddGlobalTestEnvironment(new WineEnvironment);

// ------------------------------------------------------------ what a run shows

struct Box {
    std::string kind; // MESSAGE ("Pellor") or DIALOG (any other caption)
    std::string caption, text;
};

struct SetupFile {
    uint64_t size = 0, created = 0, written = 0;
};

// A DACL as fake_setup.exe's "acl" reports it.
struct Ace {
    unsigned type = 0, flags = 0, mask = 0;
    std::string sid;
};

struct Acl {
    bool is_protected = false;
    std::vector<Ace> entries;
};

// What fake_setup.exe wrote to PELLOR_TEST_LOG.
struct SetupLog {
    bool ran = false, done = false;
    std::string cmdline, cwd, module;
    // Its window station: UOI_FLAGS (-1 when it could not be asked; 1,
    // WSF_VISIBLE, where a box is seen), session, "station\desktop".
    long long station_flags = -1, session = -1;
    std::string station;
    std::map<std::string, SetupFile> files;
    std::map<std::string, std::string> looked; // name -> "size=N" or "error=E"
    std::string user;                          // SID of the user it ran as
    std::map<std::string, Acl> acls;
    std::vector<std::string> other;
};

// One string of an event the run reported through ReportEventW, as Wine
// shows it on its eventlog debug channel (on stderr): "error" for
// EVENTLOG_ERROR_TYPE. Wine cuts a string at about 300 characters of its
// escaped form (a character outside ASCII takes 5); `truncated` then says
// that `text` is only the start of it.
struct LoggedEvent {
    std::string type, text;
    bool truncated = false;
};

struct Outcome {
    std::vector<Box> boxes;
    std::vector<std::string> notes; // PLANTED, LOCKED, PRECREATED, ERROR ...
    long long exit = -1;            // all 32 bits of the status (4294967295 for -1)
    bool timeout = false;
    // Processes the package started still running when it ended (-1: not
    // known); a launcher that waits for every process leaves 0.
    long long left = -1;
    // With RunOptions::invisible_station: "station\desktop" and its flags.
    std::string station;
    long long station_flags = -1;
    std::vector<LoggedEvent> events;
    std::string raw, err; // the harness's stdout, and Wine's stderr
    SetupLog setup;
    fs::path workdir;          // the PELLOR* directory under TMP, if one is left
    std::string workdir_win;   // and as the launcher names it
};

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else out += c;
    }
    return out;
}

void parse_harness(const std::string &raw, Outcome &r) {
    std::istringstream lines(raw);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 8, "MESSAGE ") == 0 || line.compare(0, 7, "DIALOG ") == 0) {
            Box b;
            b.kind = line.substr(0, line.find(' '));
            size_t c = line.find(" caption="), t = line.find(" text=");
            if (c == std::string::npos || t == std::string::npos) continue;
            b.caption = unescape(line.substr(c + 9, t - c - 9));
            b.text = unescape(line.substr(t + 6));
            r.boxes.push_back(b);
        } else if (line.compare(0, 5, "EXIT ") == 0) {
            r.exit = strtoll(line.c_str() + 5, nullptr, 10);
        } else if (line.compare(0, 5, "LEFT ") == 0) {
            r.left = strtoll(line.c_str() + 5, nullptr, 10);
        } else if (line.compare(0, 8, "STATION ") == 0 && line.find(" flags=") != std::string::npos) {
            size_t f = line.find(" flags=");
            r.station = unescape(line.substr(8, f - 8));
            r.station_flags = strtoll(line.c_str() + f + 7, nullptr, 16);
        } else if (line == "TIMEOUT") {
            r.timeout = true;
        } else if (!line.empty()) {
            r.notes.push_back(line);
        }
    }
}

// Wine's debug output of ReportEventW, one line a string:
//   0124:err:eventlog:ReportEventW L"text"      (then "..." when cut short)
// with \n \r \t \" \\ and \XXXX (a UTF-16 unit in hex) in the text.
void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += (char)c;
        return;
    }
    int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static const uint8_t lead[] = {0, 0xc0, 0xe0, 0xf0};
    out += (char)(lead[tail] | c >> (6 * tail));
    for (int k = tail - 1; k >= 0; k--) out += (char)(0x80 | (c >> (6 * k) & 0x3f));
}

std::vector<LoggedEvent> parse_events(const std::string &err) {
    std::vector<LoggedEvent> out;
    std::istringstream lines(err);
    std::string line;
    const std::string mark = ":eventlog:ReportEventW L\"";
    while (std::getline(lines, line)) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        size_t colon = line.rfind(':', at - 1);
        LoggedEvent e;
        std::string level = line.substr(colon + 1, at - colon - 1);
        e.type = level == "err" ? "error" : level == "warn" ? "warning" : level;
        std::vector<uint16_t> units;
        size_t i = at + mark.size();
        for (; i < line.size() && line[i] != '"'; i++) {
            char c = line[i];
            if (c != '\\' || i + 1 == line.size()) {
                units.push_back((unsigned char)c);
                continue;
            }
            c = line[++i];
            if (c == 'n') units.push_back('\n');
            else if (c == 'r') units.push_back('\r');
            else if (c == 't') units.push_back('\t');
            else if (isxdigit((unsigned char)c) && i + 3 < line.size()) {
                units.push_back((uint16_t)strtoul(line.substr(i, 4).c_str(), nullptr, 16));
                i += 3;
            } else units.push_back((unsigned char)c);
        }
        e.truncated = line.compare(i, 4, "\"...") == 0;
        for (size_t k = 0; k < units.size(); k++) {
            uint32_t c = units[k];
            if (c >= 0xd800 && c < 0xdc00 && k + 1 < units.size() && units[k + 1] >= 0xdc00 && units[k + 1] < 0xe000)
                c = 0x10000 + ((c - 0xd800) << 10) + (units[++k] - 0xdc00);
            append_utf8(e.text, c);
        }
        out.push_back(e);
    }
    return out;
}

SetupLog parse_setup_log(const fs::path &p) {
    SetupLog log;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto rest = [&](size_t n) { return line.substr(n); };
        if (line.compare(0, 8, "CMDLINE ") == 0) log.ran = true, log.cmdline = rest(8);
        else if (line.compare(0, 4, "CWD ") == 0) log.cwd = rest(4);
        else if (line.compare(0, 7, "MODULE ") == 0) log.module = rest(7);
        else if (line == "DONE") log.done = true;
        else if (line.compare(0, 5, "USER ") == 0) log.user = rest(5);
        else if (line.compare(0, 8, "STATION ") == 0) {
            size_t flags = line.find("flags="), session = line.find(" session="), name = line.find(" name=");
            if (flags != std::string::npos && line[flags + 6] != '?')
                log.station_flags = strtoll(line.c_str() + flags + 6, nullptr, 16);
            if (session != std::string::npos) log.session = strtoll(line.c_str() + session + 9, nullptr, 10);
            if (name != std::string::npos) log.station = line.substr(name + 6);
        }
        else if (line.compare(0, 4, "ACL ") == 0) {
            char name[512];
            int is_protected;
            unsigned entries;
            if (sscanf(line.c_str(), "ACL %511s protected=%d entries=%u", name, &is_protected, &entries) == 3)
                log.acls[name].is_protected = is_protected != 0;
        } else if (line.compare(0, 4, "ACE ") == 0) {
            char name[512], sid[256];
            Ace a;
            if (sscanf(line.c_str(), "ACE %511s type=%u flags=%x mask=%x sid=%255s", name, &a.type, &a.flags, &a.mask,
                       sid) == 5) {
                a.sid = sid;
                log.acls[name].entries.push_back(a);
            }
        }
        else if (line.compare(0, 5, "SEEN ") == 0 || line.compare(0, 7, "UNSEEN ") == 0) {
            size_t name = line.find(' ') + 1, space = line.rfind(' ');
            log.looked[line.substr(name, space - name)] = line.substr(space + 1);
        }
        else if (line.compare(0, 5, "FILE ") == 0) {
            char name[512];
            unsigned long long size, created, written;
            unsigned attr;
            if (sscanf(line.c_str(), "FILE %511s size=%llu attr=%x created=%llu written=%llu", name, &size, &attr,
                       &created, &written) == 5)
                log.files[name] = {size, created, written};
        } else log.other.push_back(line);
    }
    return log;
}

// Linux path -> the Windows path Wine gives it (drive Z: is the root).
std::string win(const fs::path &p) {
    std::string s = "Z:" + p.string();
    for (auto &c : s)
        if (c == '/') c = '\\';
    return s;
}

// Quotes what POSIX extended regular expressions treat as special.
std::string regex_quote(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

// The length of UTF-8 text as Windows counts it: one UTF-16 unit for each
// character, two for one beyond the Basic Multilingual Plane.
size_t utf16_units(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s) n += ((c & 0xc0) != 0x80) + (c >= 0xf0);
    return n;
}

std::string collapse_backslashes(std::string s) {
    for (size_t at; (at = s.find("\\\\")) != std::string::npos;) s.erase(at, 1);
    return s;
}

std::vector<fs::path> pellor_dirs(const fs::path &tmp) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tmp, ec))
        if (e.path().filename().string().compare(0, 6, "PELLOR") == 0) out.push_back(e.path());
    return out;
}

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// ------------------------------------------------------------- cabinets

using FileList = std::vector<std::pair<std::string, bytes>>;

bytes cab_stored(const FileList &files) { return cabw::write(cabw::single_folder(files)); }

bytes cab_mszip(const FileList &files) {
    return cabw::write(cabw::single_folder(files, [](const bytes &b) { return cabw::mszip_folder(b); }));
}

// DOS date and time fields as the cabinet stores them.
uint16_t dos_date(int y, int m, int d) { return (uint16_t)(((y - 1980) << 9) | (m << 5) | d); }
uint16_t dos_time(int h, int mi, int s) { return (uint16_t)((h << 11) | (mi << 5) | (s / 2)); }

// The instant a DOS date and time name in a zone `offset_s` east of UTC.
time_t dos_instant(int y, int m, int d, int h, int mi, int s, long offset_s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t) - offset_s;
}

uint64_t filetime_of(time_t t) { return ((uint64_t)t + 11644473600ull) * 10000000ull; }

// A zone with a fixed, non-whole-hour offset (UTC+5:30, no DST): any mix-up
// of local and universal time shows, and POSIX TZ needs no zone database.
const char *const kZone = "TZ=IST-5:30";
const long kZoneOffset = 5 * 3600 + 30 * 60;

// Wine reads host names, arguments and its ANSI code page from the locale:
// with this one, host names are UTF-8 and the code page is 1252, as on a
// Western Windows, whatever the machine running the suite is set to.
const char *const kLocale = "LC_ALL=C.UTF-8";

// ------------------------------------------------------------- the fixture

struct RunOptions {
    std::string tmp_win;                 // default: win(dir/tmp)
    std::vector<std::string> harness;    // extra harness options
    std::vector<std::string> args;       // arguments to the package
    std::vector<std::string> env = {kZone, kLocale};
    int timeout_ms = 30000;
    // On a desktop of a window station that is not visible, as a service's
    // (harness --invisible-station): no box there is seen by anyone, though
    // the harness still finds and answers one.
    bool invisible_station = false;
    // The harness.exe to run (default the x64 one); the 32-bit build's sees
    // the system as the x86 stub does (system32 is syswow64).
    std::string harness_exe;
};

// Wine's debug settings for a run: the environment's (WINEDEBUG=-all from
// scripts/wine-env.sh, or a test's own in `env`), with the event log's
// errors on, so that what a package reports there reaches the test.
std::string wine_debug(const std::vector<std::string> &env) {
    std::string base = getenv("WINEDEBUG") ? getenv("WINEDEBUG") : "";
    for (const std::string &e : env)
        if (e.compare(0, 10, "WINEDEBUG=") == 0) base = e.substr(10);
    return "WINEDEBUG=" + (base.empty() ? std::string("-all") : base) + ",err+eventlog";
}

// The stubs a scenario can run with: the x64 test build (64-bit Wine), or
// the x86 release stub (32-bit Wine, under qemu-i386 where the kernel
// cannot run 32-bit programs, so its runs are given more time).
enum class Stub { x64, x86 };

std::string stub_suffix(Stub s) { return s == Stub::x64 ? "x64" : "x86"; }

void PrintTo(Stub s, std::ostream *os) { *os << stub_suffix(s); }

// The helpers are public so that the scenario tables can use them.
class Package : public testing::Test {
public:
    void SetUp() override { prepare(Stub::x64); }

    void prepare(Stub stub) {
        kind_ = stub;
        stub_ = stub == Stub::x64 ? settings().stub64 : settings().stub86;
        timeout_ms_ = stub == Stub::x64 ? 30000 : 90000;
        if (!fs::exists(stub_)) GTEST_SKIP() << "no stub at " << stub_ << " (build the cross builds first)";
        for (const std::string &tool : {settings().harness(), settings().fake_setup()})
            if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool;
        std::string why;
        if (!WineEnvironment::ensure(&why)) FAIL() << "no Wine environment: " << why;
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (auto &c : name)
            if (c == '/') c = '_';
        dir_ = fs::path(settings().scratch) / name;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        for (const char *sub : {"pkg", "tmp", "cwd", "out"}) fs::create_directories(dir_ / sub);
    }

    void TearDown() override {
        for (const auto &m : mounts_) umount2(m.c_str(), MNT_DETACH);
    }

    // A small file system of its own (root only; the suite runs as root in
    // CI). Unmounted when the test ends.
    bool mount_tmpfs(const fs::path &at, const char *size) {
        fs::create_directories(at);
        std::string opts = std::string("size=") + size;
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
        mounts_.push_back(at);
        return true;
    }

    fs::path tmp() const { return dir_ / "tmp"; }
    fs::path log_path() const { return dir_ / "out" / "setup.log"; }

    // A package of a cabinet that passes pellor-pack's checks, made as its
    // user makes one (pellor-pack STUB CABINET OUTPUT), which also checks
    // the stub and reads the package back. `name` may start with a directory.
    fs::path pack(const bytes &cab, const std::string &name = "package.exe") {
        fs::path out = dir_ / "pkg" / name, cab_path = dir_ / "out" / (out.filename().string() + ".cab");
        fs::create_directories(out.parent_path());
        write_bytes(cab_path, cab);
        Proc p = run_command({settings().pack, stub_, cab_path.string(), out.string()}, "", {}, 60);
        EXPECT_EQ(p.status, 0) << "pellor-pack failed: " << p.out;
        return out;
    }

    // Packages pellor-pack rightly refuses (no setup.exe, names the stub
    // refuses, damaged cabinets, parts of a set): stub + raw bytes.
    fs::path concat(const bytes &tail, const std::string &name = "package.exe") {
        bytes all = read_bytes(stub_);
        all.insert(all.end(), tail.begin(), tail.end());
        fs::path out = dir_ / "pkg" / name;
        fs::create_directories(out.parent_path());
        write_bytes(out, all);
        return out;
    }

    // Options with the stub's time limit.
    RunOptions options() const {
        RunOptions o;
        o.timeout_ms = timeout_ms_;
        return o;
    }

    Outcome run(const fs::path &package) { return run(package, options()); }

    Outcome run(const fs::path &package, const RunOptions &o) { return run_windows(win(package), o); }

    // Runs a program by its Windows path (C:\windows\system32\msiexec.exe).
    Outcome run_windows(const std::string &program, const RunOptions &o) {
        std::string tmp_win = o.tmp_win.empty() ? win(tmp()) : o.tmp_win;
        std::vector<std::string> argv = {getenv("PELLOR_WINE"),
                                         o.harness_exe.empty() ? settings().harness() : o.harness_exe,
                                         "--tmp", tmp_win,
                                         "--timeout", std::to_string(o.timeout_ms),
                                         "--env", "PELLOR_TEST_LOG=" + win(log_path())};
        if (o.invisible_station) argv.push_back("--invisible-station");
        argv.insert(argv.end(), o.harness.begin(), o.harness.end());
        argv.push_back("--");
        argv.push_back(program);
        argv.insert(argv.end(), o.args.begin(), o.args.end());
        std::vector<std::string> env = o.env;
        env.push_back(wine_debug(o.env));
        Proc p = run_command(argv, (dir_ / "cwd").string(), env, o.timeout_ms / 1000 + 60);
        Outcome r;
        r.raw = p.out;
        r.err = p.err;
        EXPECT_FALSE(p.hung) << "the harness itself hung";
        parse_harness(p.out, r);
        r.events = parse_events(p.err);
        r.setup = parse_setup_log(log_path());
        auto dirs = pellor_dirs(tmp());
        if (dirs.size() == 1) {
            r.workdir = dirs[0];
            // GetTempPath ends with a backslash and the launcher appends
            // "\PELLOR...", hence the doubled separator.
            r.workdir_win = tmp_win + "\\\\" + dirs[0].filename().string();
        }
        return r;
    }

    // The run stopped with exactly this one box and status 0.
    void expect_stop(const Outcome &r, const std::string &message) {
        ASSERT_EQ(r.boxes.size(), 1u) << r.raw;
        EXPECT_EQ(r.boxes[0].kind, "MESSAGE") << r.raw;
        EXPECT_EQ(r.boxes[0].caption, "Pellor");
        EXPECT_EQ(r.boxes[0].text, message);
        EXPECT_EQ(r.exit, 0) << r.raw;
        EXPECT_FALSE(r.timeout);
    }

    // The run went to the end: no box, status 1, nothing left in TMP.
    void expect_complete(const Outcome &r) {
        EXPECT_TRUE(r.boxes.empty()) << r.raw;
        EXPECT_EQ(r.exit, 1) << r.raw;
        EXPECT_TRUE(pellor_dirs(tmp()).empty()) << "work directory left behind";
        EXPECT_TRUE(r.setup.done) << "setup.exe did not run to its end";
    }

    FileList setup_files(const std::string &mode) {
        return {{"setup.exe", read_bytes(settings().fake_setup())},
                {"mode.txt", text(mode)},
                {"data.bin", noise(70000, 7)}};
    }

    // A package of `files` made as its author makes one from a folder
    // (pellor-pack --stub ... -o OUTPUT FOLDER) with the pack-time
    // `options`; the stub is the one the test was prepared with.
    fs::path pack_folder(const FileList &files, const std::vector<std::string> &options,
                         const std::string &name = "package.exe") {
        fs::path folder = dir_ / "app", out = dir_ / "pkg" / name;
        fs::create_directories(folder);
        for (const auto &f : files) write_bytes(folder / f.first, f.second);
        std::vector<std::string> argv = {settings().pack, "-q", "--stub", stub_suffix(kind_)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", out.string(), folder.string()});
        Proc made = run_command(argv, "", {}, 120);
        EXPECT_EQ(made.status, 0) << "pellor-pack: " << made.out;
        return out;
    }

    Stub kind_ = Stub::x64;
    std::string stub_;
    int timeout_ms_ = 30000;
    fs::path dir_;
    std::vector<fs::path> mounts_;
};

// ================================================================ harness

// The harness reads boxes and presses OK on its own, before any package is
// involved: a fault here would otherwise look like a launcher fault.
TEST_F(Package, HarnessReportsBoxesAndExitStatus) {
    if (!fs::exists(settings().probe())) GTEST_SKIP() << "no msgbox_probe.exe";
    Outcome r = run(settings().probe());
    ASSERT_EQ(r.boxes.size(), 2u) << r.raw;
    EXPECT_EQ(r.boxes[0].kind, "MESSAGE");
    EXPECT_EQ(r.boxes[0].text, "probe C:\\dir\\\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb \xe4\xb8\xad\xf0\x9f\x98\x80\n");
    EXPECT_EQ(r.boxes[1].kind, "DIALOG");
    EXPECT_EQ(r.boxes[1].caption, "Other");
    EXPECT_EQ(r.exit, 5);
}

// ======================================================= the deployment rig

// What the tests of packages that deployment tools run stand on, checked
// without a package: the program a package runs in place of setup.exe
// (fake_setup.exe under another name) reports its status, command line,
// folder and window station; the harness starts a program on a window
// station that is not visible and still finds its boxes; what a program
// writes to the event log reaches the test; the system's job objects tell
// when the last process of a tree ends; and the .msi files msi_builder.h
// makes are installed by Wine's msiexec, from 64-bit and from 32-bit
// processes alike.

// WSF_VISIBLE, in UOI_FLAGS of the window station a user sees.
const long long kStationVisible = 1;

class RigBase : public Package {
public:
    void prepare_rig(Stub width) {
        width_ = width;
        prepare(width);
    }

    // A test program of the rig's width (x86: from the i686 build).
    std::string tool(const std::string &name) const {
        return (width_ == Stub::x64 ? settings().tools : settings().tools86) + "/" + name;
    }

    // The x64 harness runs programs of either width (a 32-bit one costs
    // qemu's time enough on its own); `own_width` runs the harness of the
    // rig's width, for what a program of that width starts itself.
    RunOptions rig_options(bool own_width = false) {
        RunOptions o = options();
        if (own_width) {
            o.harness_exe = tool("harness.exe");
            if (!fs::exists(o.harness_exe)) ADD_FAILURE() << "no " << o.harness_exe;
        }
        return o;
    }

    // fake_setup.exe (of the parameter's width) as `name` in a folder of
    // its own, with mode.txt and a data file beside it.
    fs::path place_program(const std::string &name, const std::string &mode) {
        fs::path folder = dir_ / "program";
        fs::create_directories(folder);
        fs::copy_file(tool("fake_setup.exe"), folder / name, fs::copy_options::overwrite_existing);
        write_bytes(folder / "mode.txt", text(mode));
        write_bytes(folder / "data.bin", noise(1000, 3));
        return folder / name;
    }

    Stub width_ = Stub::x64;
};

// The programs packages carry are 64-bit (fake_setup.exe of the x64
// build, whichever the stub).
class ProgramRig : public RigBase {
public:
    void SetUp() override { prepare_rig(Stub::x64); }
};

// What each stub's width sees of the system.
class Rig : public RigBase, public testing::WithParamInterface<Stub> {
public:
    void SetUp() override { prepare_rig(GetParam()); }
};

// The status a package passes on, all 32 bits of it (the codes deployment
// tools read: success, reboot needed, reboot started, failure, and -1),
// the exact command line and the working folder, under a name other than
// setup.exe.
TEST_F(ProgramRig, ReportsStatusCommandLineAndFolderUnderAnyName) {
    struct row {
        const char *mode;
        long long status;
    };
    const row rows[] = {
        {"exit 0\n", 0},           {"exit 3010\n", 3010},          {"exit 1641\n", 1641},
        {"exit 1603\n", 1603},     {"exit -1\n", 4294967295LL},    {"exit 4294967295\n", 4294967295LL},
        {"exit 0xFFFFFFFF\n", 4294967295LL}, {"write x.txt\n", 3},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.mode);
        fs::remove(log_path());
        fs::path program = place_program("app.exe", w.mode);
        RunOptions o = rig_options();
        o.args = {"/quiet", "two words", "say \"hi\""};
        Outcome r = run(program, o);
        EXPECT_EQ(r.exit, w.status) << r.raw;
        EXPECT_TRUE(r.setup.done) << r.raw;
        EXPECT_EQ(r.setup.cmdline, win(program) + " /quiet \"two words\" \"say \\\"hi\\\"\"");
        EXPECT_EQ(r.setup.module, win(program));
        EXPECT_EQ(r.setup.cwd, win(dir_ / "cwd"));
    }
}

// The window station the program runs on: the user's visible one, or,
// with invisible_station, one without WSF_VISIBLE, as a service's. Wine
// keeps every process in session 1.
TEST_P(Rig, ProgramSeesItsWindowStation) {
    for (bool invisible : {false, true}) {
        SCOPED_TRACE(invisible ? "invisible" : "visible");
        fs::remove(log_path());
        RunOptions o = rig_options();
        o.invisible_station = invisible;
        Outcome r = run(place_program("app.exe", "exit 0\n"), o);
        EXPECT_EQ(r.exit, 0) << r.raw;
        ASSERT_TRUE(r.setup.ran) << r.raw;
        EXPECT_EQ(r.setup.station_flags & kStationVisible, invisible ? 0 : kStationVisible) << r.setup.station;
        if (invisible) {
            EXPECT_EQ(r.station_flags & kStationVisible, 0) << r.raw;
            EXPECT_EQ(r.setup.station, r.station);
        } else {
            EXPECT_EQ(r.setup.station, "WinSta0\\Default");
        }
        EXPECT_EQ(r.setup.session, 1);
    }
}

// A box on the invisible station waits for a click nobody can give; the
// harness finds it there all the same, reports it and presses OK, so a
// launcher that shows one fails its test instead of hanging it.
TEST_P(Rig, FindsBoxesOnAnInvisibleStation) {
    if (!fs::exists(tool("msgbox_probe.exe"))) GTEST_SKIP() << "no msgbox_probe.exe";
    RunOptions o = rig_options();
    o.invisible_station = true;
    Outcome r = run(tool("msgbox_probe.exe"), o);
    ASSERT_EQ(r.boxes.size(), 2u) << r.raw;
    EXPECT_EQ(r.boxes[0].kind, "MESSAGE");
    EXPECT_EQ(r.boxes[0].text, "probe C:\\dir\\\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb \xe4\xb8\xad\xf0\x9f\x98\x80\n");
    EXPECT_EQ(r.boxes[1].caption, "Other");
    EXPECT_EQ(r.exit, 5);
}

// ReportEventW's strings, as Wine shows them on its err:eventlog channel,
// decoded back: control characters, quotes, backslashes, characters
// beyond ASCII and beyond the Basic Multilingual Plane. A long string is
// cut short by Wine and says so.
TEST_P(Rig, EventLogReachesTheTest) {
    if (!fs::exists(tool("event_probe.exe"))) GTEST_SKIP() << "no event_probe.exe";
    const std::string long_text = "Failed to delete file " + std::string(400, 'x') + ", error=c0000043.";
    struct row {
        const char *what;
        std::string text;
        bool whole;
    };
    const row rows[] = {
        {"plain", "Not enough disk space to extract the files.", true},
        {"escaped", "line\none\ttab \\ \"q\" C:\\dir\\\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb \xe4\xb8\xad\xf0\x9f\x98\x80", true},
        {"long", long_text, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        RunOptions o = rig_options();
        o.args = {w.text};
        Outcome r = run(tool("event_probe.exe"), o);
        EXPECT_EQ(r.exit, 0) << r.raw;
        ASSERT_EQ(r.events.size(), 1u) << r.err;
        EXPECT_EQ(r.events[0].type, "error");
        EXPECT_EQ(r.events[0].truncated, !w.whole);
        if (w.whole) {
            EXPECT_EQ(r.events[0].text, w.text);
        } else {
            EXPECT_THAT(w.text, testing::StartsWith(r.events[0].text));
            EXPECT_GT(r.events[0].text.size(), 250u);
        }
    }
}

// A job with a completion port, inside the harness's own job: the child
// is put in it while suspended, starts a grandchild and ends; the port's
// ACTIVE_PROCESS_ZERO comes only when the grandchild has ended too.
TEST_P(Rig, JobPortTellsWhenTheLastProcessEnds) {
    if (!fs::exists(tool("job_probe.exe"))) GTEST_SKIP() << "no job_probe.exe";
    RunOptions o = rig_options();
    o.args = {"1500"};
    Outcome r = run(tool("job_probe.exe"), o);
    EXPECT_EQ(r.exit, 0) << r.raw;
    EXPECT_THAT(r.notes, testing::Contains("INJOB 1")) << r.raw;
    EXPECT_THAT(r.notes, testing::Contains("PORT ok")) << r.raw;
    EXPECT_THAT(r.notes, testing::Contains("ASSIGN ok")) << r.raw;
    std::vector<unsigned long> started;
    std::map<unsigned long, unsigned long> ended; // pid -> t
    unsigned long child_ended = 0, zero = 0;
    for (const std::string &n : r.notes) {
        unsigned long pid, t;
        if (sscanf(n.c_str(), "MSG NEW_PROCESS pid=%lu", &pid) == 1) started.push_back(pid);
        else if (sscanf(n.c_str(), "MSG EXIT_PROCESS pid=%lu t=%lu", &pid, &t) == 2) ended[pid] = t;
        else if (sscanf(n.c_str(), "CHILD-ENDED t=%lu", &t) == 1) child_ended = t;
        else if (sscanf(n.c_str(), "ZERO t=%lu", &t) == 1) zero = t;
    }
    ASSERT_EQ(started.size(), 2u) << r.raw;
    ASSERT_TRUE(ended.count(started[0]) && ended.count(started[1])) << r.raw;
    EXPECT_GT(ended[started[1]], child_ended) << "the grandchild ended first:\n" << r.raw;
    EXPECT_GE(zero, ended[started[1]]) << r.raw;
    EXPECT_THAT(r.notes, testing::Contains("ACTIVE 0")) << r.raw;
    EXPECT_EQ(r.left, 0) << r.raw;
}

// A bootstrapper that hands over: the program starts a copy of itself
// that holds a file beside it for a while, and ends at once. When it
// ends, the copy still runs (LEFT 1) and holds the file; "hold-briefly" is
// the same with a second, shorter than the launcher's retries of a held
// file (5 s), so a test that must tell waiting from retrying uses
// hold-for with more.
TEST_F(ProgramRig, BootstrapperLeavesItsChildRunning) {
    RunOptions o = rig_options();
    Outcome r = run(place_program("app.exe", "hold-for 8000 data.bin\nexit 0\n"), o);
    EXPECT_EQ(r.exit, 0) << r.raw;
    EXPECT_EQ(r.left, 1) << r.raw;
    EXPECT_THAT(r.setup.other, testing::Contains("HELD " + win(dir_ / "program" / "data.bin"))) << r.raw;
    // The harness ended the copy with its job, before it let go.
    EXPECT_THAT(r.setup.other, testing::Not(testing::Contains(testing::StartsWith("RELEASED")))) << r.raw;
}

// The .msi of msi_builder.h, installed by the system's msiexec.exe as a
// package starts it: C:\windows\system32\msiexec.exe /i "<path>" /qn,
// which a 32-bit process reaches in syswow64. Installed where INSTALLDIR
// says; refused with 1603, and nothing installed, with PELLOR_REFUSE=1.
TEST_P(Rig, MsiexecInstallsTheBuiltPackage) {
    struct row {
        const char *what;
        std::vector<std::string> properties;
        long long status;
        bool installed;
    };
    const row rows[] = {
        {"installed", {}, 0, true},
        {"refused", {std::string(kMsiRefuseProperty) + "=1"}, 1603, false},
    };
    int n = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        MsiDescription d;
        d.file = "payload " + std::to_string(n) + ".txt";
        std::vector<std::pair<std::string, bytes>> files;
        std::string error;
        fs::path source = dir_ / "source" / w.what, target = dir_ / "installed" / w.what;
        ASSERT_TRUE(build_msi(d, dir_ / "out", "product.msi", &files, &error)) << error;
        fs::create_directories(source);
        for (const auto &f : files) write_bytes(source / f.first, f.second);
        RunOptions o = rig_options(true);
        o.args = {"/i", win(source / "product.msi"), "/qn", "INSTALLDIR=" + win(target) + "\\"};
        o.args.insert(o.args.end(), w.properties.begin(), w.properties.end());
        auto started = std::chrono::steady_clock::now();
        Outcome r = run_windows("C:\\windows\\system32\\msiexec.exe", o);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        RecordProperty(std::string("msiexec_ms_") + w.what, std::to_string(ms.count()));
        EXPECT_EQ(r.exit, w.status) << r.raw;
        EXPECT_TRUE(r.boxes.empty()) << r.raw;
        if (w.installed)
            EXPECT_EQ(read_bytes(target / d.file), d.contents);
        else
            EXPECT_FALSE(fs::exists(target)) << "installed although refused";
        n++;
    }
}

INSTANTIATE_TEST_SUITE_P(Stubs, Rig, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// ============================================================== complete runs

struct Maker {
    const char *name;
    std::function<bytes(const FileList &, const fs::path &scratch)> make;
};

// gcab is an independent cabinet writer: what it makes must work as well as
// what our own test writer makes.
bytes gcab(const FileList &files, const fs::path &scratch, bool mszip) {
    fs::path in = scratch / "gcab-in", out = scratch / "gcab.cab";
    fs::create_directories(in);
    std::vector<std::string> argv = {"/usr/bin/gcab", "-c"};
    if (mszip) argv.push_back("-z");
    argv.push_back(out.string());
    for (const auto &f : files) {
        write_bytes(in / f.first, f.second);
        argv.push_back(f.first);
    }
    Proc p = run_command(argv, in.string(), {}, 60);
    EXPECT_EQ(p.status, 0) << "gcab failed";
    return read_bytes(out);
}

void PrintTo(const Maker &m, std::ostream *os) { *os << m.name; }

class CompleteRun : public Package, public testing::WithParamInterface<Maker> {};

TEST_P(CompleteRun, RunsSetupFromTheWorkDirectoryAndCleansUp) {
    FileList files = setup_files("exit 3\n");
    fs::path package = pack(GetParam().make(files, dir_ / "out"));
    // A space in TMP, as in the temporary directories of older Windows:
    // only a quoted command line keeps the path in one piece.
    fs::path spaced = tmp() / "Local Settings";
    fs::create_directories(spaced);
    RunOptions o;
    o.tmp_win = win(spaced);
    o.args = {"--quiet", "two words"};
    Outcome r = run(package, o);
    expect_complete(r);
    EXPECT_TRUE(names_in(spaced).empty()) << "work directory left behind";

    const SetupLog &s = r.setup;
    ASSERT_TRUE(s.ran) << r.raw;
    // setup.exe gets its own path, quoted, and none of the package's
    // arguments; the directory is a fresh PELLOR<hex> under TMP.
    std::string tmp_win = o.tmp_win;
    ASSERT_THAT(s.cmdline, testing::MatchesRegex("\"" + std::string(".*") + "\\\\\\\\PELLOR[0-9a-f]+\\\\setup\\.exe\""))
        << s.cmdline;
    EXPECT_EQ(s.cmdline.substr(0, tmp_win.size() + 3), "\"" + tmp_win + "\\\\");
    EXPECT_EQ(collapse_backslashes(s.module), collapse_backslashes(s.cmdline.substr(1, s.cmdline.size() - 2)));
    // The launcher's current directory, not the work directory.
    EXPECT_EQ(s.cwd, win(dir_ / "cwd"));
    ASSERT_EQ(s.files.size(), files.size());
    for (const auto &f : files) {
        ASSERT_TRUE(s.files.count(f.first)) << f.first;
        EXPECT_EQ(s.files.at(f.first).size, f.second.size()) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Makers, CompleteRun,
    testing::Values(Maker{"gcab_stored", [](const FileList &f, const fs::path &d) { return gcab(f, d, false); }},
                    Maker{"gcab_mszip", [](const FileList &f, const fs::path &d) { return gcab(f, d, true); }},
                    Maker{"cabwriter_mszip", [](const FileList &f, const fs::path &) { return cab_mszip(f); }}),
    [](const testing::TestParamInfo<Maker> &i) { return std::string(i.param.name); });

struct Mode {
    const char *name, *mode;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class SetupOutcome : public Package, public testing::WithParamInterface<Mode> {};

// Status 1 whatever setup.exe returned, and files setup.exe adds beside
// itself are removed with the extracted ones.
TEST_P(SetupOutcome, EndsWithStatusOneAndNoWorkDirectory) {
    Outcome r = run(pack(cab_stored(setup_files(GetParam().mode))));
    expect_complete(r);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetupOutcome,
                         testing::Values(Mode{"exit0", "exit 0\n"}, Mode{"exit7", "exit 7\n"},
                                         Mode{"exit_minus1", "exit -1\n"},
                                         Mode{"adds_a_file", "write extra.txt\n"}),
                         [](const testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

TEST_F(Package, CreatesAMissingTemporaryDirectory) {
    RunOptions o;
    o.tmp_win = win(tmp() / "fresh");
    Outcome r = run(pack(cab_stored(setup_files(""))), o);
    EXPECT_TRUE(r.boxes.empty()) << r.raw;
    EXPECT_EQ(r.exit, 1) << r.raw;
    EXPECT_TRUE(fs::is_directory(tmp() / "fresh"));
    EXPECT_TRUE(names_in(tmp() / "fresh").empty());
}

// ====================================================== names in any script

// None of these names fits code page 1252, Wine's ANSI code page here
// (kLocale): only wide calls carry them from end to end.
struct Place {
    const char *name;
    const char *package; // under pkg/, with a directory of its own
    const char *tmp;     // TMP and TEMP, under tmp/; nullptr: tmp/ itself
};

void PrintTo(const Place &p, std::ostream *os) { *os << p.name; }

class AnyPlace : public Package, public testing::WithParamInterface<Place> {};

TEST_P(AnyPlace, RunsSetupFromThereAndCleansUp) {
    const Place &p = GetParam();
    fs::path package = pack(cab_stored(setup_files("")), p.package);
    RunOptions o;
    fs::path temp = tmp();
    if (p.tmp) {
        temp /= p.tmp;
        fs::create_directories(temp);
        o.tmp_win = win(temp);
    }
    Outcome r = run(package, o);
    expect_complete(r);
    EXPECT_TRUE(names_in(temp).empty()) << "work directory left behind";
    // setup.exe ran from a work directory in that TMP, under its real name.
    std::string tmp_win = win(temp);
    EXPECT_EQ(r.setup.cmdline.substr(0, tmp_win.size() + 3), "\"" + tmp_win + "\\\\") << r.setup.cmdline;
    EXPECT_EQ(collapse_backslashes(r.setup.module),
              collapse_backslashes(r.setup.cmdline.substr(1, r.setup.cmdline.size() - 2)));
}

INSTANTIATE_TEST_SUITE_P(Scripts, AnyPlace,
                         testing::Values(Place{"cyrillic_package", "Мои файлы/Пакет установки.exe", nullptr},
                                         Place{"cjk_package", "我的文件/安装程序 😀.exe", nullptr},
                                         Place{"cyrillic_temp", "package.exe", "Temp Юрий"},
                                         Place{"cjk_temp", "package.exe", "临时文件 😀"}),
                         [](const testing::TestParamInfo<Place> &i) { return std::string(i.param.name); });

// A stored name as the cabinet holds it, and as setup.exe must find it.
struct StoredName {
    const char *name;
    const char *stored;
    uint16_t attribs;
    const char *real;
};

void PrintTo(const StoredName &n, std::ostream *os) { *os << n.name; }

// A cabinet with setup.exe, a mode.txt that looks for every name by its
// real name, and one file for each name, stored with its attributes.
bytes names_cabinet(Package &t, const std::vector<StoredName> &names) {
    std::string mode;
    for (const auto &n : names) mode += std::string("look ") + n.real + "\n";
    FileList files = t.setup_files(mode);
    for (size_t i = 0; i < names.size(); i++) files.push_back({names[i].stored, noise(1000 + i, (uint32_t)i)});
    cabw::cabinet cab = cabw::single_folder(files);
    for (auto &f : cab.files)
        for (const auto &n : names)
            if (f.name == n.stored) f.attribs = n.attribs;
    return cabw::write(cab);
}

// setup.exe found each file under its real name, with its size.
void expect_found(const Outcome &r, const std::vector<StoredName> &names) {
    for (size_t i = 0; i < names.size(); i++) {
        std::string size = "size=" + std::to_string(1000 + i);
        auto looked = r.setup.looked.find(names[i].real);
        ASSERT_NE(looked, r.setup.looked.end()) << names[i].name << " was not looked for";
        EXPECT_EQ(looked->second, size) << names[i].name;
        ASSERT_TRUE(r.setup.files.count(names[i].real)) << names[i].name << " is not listed";
        EXPECT_EQ(r.setup.files.at(names[i].real).size, 1000 + i) << names[i].name;
    }
}

class AnyStoredName : public Package, public testing::WithParamInterface<StoredName> {};

// Attached directly: the names are the stub's to read, and some (code page
// names, for one) are ones pellor-pack refuses to write.
TEST_P(AnyStoredName, IsCreatedUnderItsRealName) {
    Outcome r = run(concat(names_cabinet(*this, {GetParam()})));
    expect_complete(r);
    expect_found(r, {GetParam()});
}

// 0x80 marks a UTF-8 name; 0x20 (archive) is what cabinet makers set
// anyway, and an unflagged name is read through the ANSI code page.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AnyStoredName,
    testing::Values(StoredName{"cyrillic_utf8", "Данные.txt", 0xa0, "Данные.txt"},
                    StoredName{"cjk_utf8", "数据文件.txt", 0xa0, "数据文件.txt"},
                    StoredName{"beyond_the_bmp_utf8", "笑😀.txt", 0xa0, "笑😀.txt"},
                    // A look-alike of '/' is an ordinary character.
                    StoredName{"fullwidth_solidus_utf8", "a／b.txt", 0xa0, "a／b.txt"},
                    StoredName{"cp1252_unflagged", "caf\xe9\x80.txt", 0x20, "café€.txt"}),
    [](const testing::TestParamInfo<StoredName> &i) { return std::string(i.param.name); });

// ================================================================= times

struct Stamp {
    const char *name;
    int y, m, d, h, mi, s;
};

const Stamp kStamps[] = {
    {"new_year.txt", 2025, 1, 1, 12, 0, 0},
    {"y2k_eve.txt", 1999, 12, 31, 23, 59, 58},
    // Local midnight of the DOS epoch is still 1979 in UTC.
    {"epoch.txt", 1980, 1, 1, 0, 0, 0},
    {"summer.txt", 2024, 7, 15, 8, 30, 10},
    {"far.txt", 2099, 12, 31, 23, 59, 58},
};

cabw::cabinet stamped_cabinet(FileList extra) {
    FileList files = std::move(extra);
    for (const auto &st : kStamps) files.push_back({st.name, text(std::string("stamped ") + st.name)});
    cabw::cabinet cab = cabw::single_folder(files);
    for (auto &f : cab.files)
        for (const auto &st : kStamps)
            if (f.name == st.name) {
                f.date = dos_date(st.y, st.m, st.d);
                f.time = dos_time(st.h, st.mi, st.s);
            }
    return cab;
}

// Stored times are local: with the zone at UTC+5:30 the files' times, seen
// from Linux, are 5.5 h before the stored clock reading.
TEST_F(Package, AppliesStoredDatesAsLocalTime) {
    cabw::cabinet cab = stamped_cabinet({});
    // A date that cannot be converted (month 13) is not an error: the file
    // keeps the time of its creation.
    cabw::file bad;
    bad.name = "bad_date.txt";
    bad.date = (uint16_t)((45 << 9) | (13 << 5) | 1);
    cab.files.push_back(bad);
    time_t before = time(nullptr);
    Outcome r = run(concat(cabw::write(cab)));
    time_t after = time(nullptr);
    ASSERT_FALSE(r.workdir.empty()) << r.raw;
    expect_stop(r, "Package contains no setup.exe file at " + r.workdir_win + "\\setup.exe.");
    for (const auto &st : kStamps) {
        struct stat sb;
        ASSERT_EQ(stat((r.workdir / st.name).c_str(), &sb), 0) << st.name;
        EXPECT_EQ(sb.st_mtim.tv_sec, dos_instant(st.y, st.m, st.d, st.h, st.mi, st.s, kZoneOffset)) << st.name;
        EXPECT_EQ(sb.st_mtim.tv_nsec, 0) << st.name;
    }
    struct stat sb;
    ASSERT_EQ(stat((r.workdir / "bad_date.txt").c_str(), &sb), 0);
    EXPECT_GE(sb.st_mtime, before - 2);
    EXPECT_LE(sb.st_mtime, after + 2);
}

// What setup.exe sees through the Windows API: creation and last-write
// time both carry the stored time.
TEST_F(Package, SetupSeesStoredTimesAsCreationAndWriteTimes) {
    Outcome r = run(pack(cabw::write(stamped_cabinet(setup_files("")))));
    expect_complete(r);
    for (const auto &st : kStamps) {
        ASSERT_TRUE(r.setup.files.count(st.name)) << st.name;
        uint64_t expected = filetime_of(dos_instant(st.y, st.m, st.d, st.h, st.mi, st.s, kZoneOffset));
        EXPECT_EQ(r.setup.files.at(st.name).written, expected) << st.name;
        EXPECT_EQ(r.setup.files.at(st.name).created, expected) << st.name;
    }
}

// ================================================= every compression method

// Sample cabinets hold no setup.exe, so the run stops after extracting
// everything; what is on disk must match what cabextract makes of them.
// Each runs with both stubs.
class SampleCabinet : public Package, public testing::WithParamInterface<std::tuple<const char *, Stub>> {
public:
    void SetUp() override { prepare(std::get<1>(GetParam())); }
};

TEST_P(SampleCabinet, ExtractsLikeCabextract) {
    REQUIRE_SAMPLE(found, std::get<0>(GetParam()));
    fs::path sample = found;
    fs::path expected = dir_ / "out" / "cabextract";
    fs::create_directories(expected);
    Proc cx = run_command({"/usr/bin/cabextract", "-q", "-d", expected.string(), sample.string()}, "", {}, 120);
    ASSERT_EQ(cx.status, 0) << "cabextract failed";

    Outcome r = run(concat(read_bytes(sample)));
    ASSERT_FALSE(r.workdir.empty()) << r.raw;
    expect_stop(r, "Package contains no setup.exe file at " + r.workdir_win + "\\setup.exe.");
    ASSERT_EQ(names_in(r.workdir), names_in(expected));
    for (const auto &name : names_in(expected))
        EXPECT_TRUE(read_bytes(r.workdir / name) == read_bytes(expected / name)) << name << " differs";
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleCabinet,
                         testing::Combine(testing::Values("mszip_lzx_qtm.cab", "normal_2files_2folders.cab",
                                                          "qtm-flush.cab", "reserve_HFD.cab", "large-files-cab.cab"),
                                          testing::Values(Stub::x64, Stub::x86)),
                         [](const testing::TestParamInfo<std::tuple<const char *, Stub>> &i) {
                             std::string n = std::get<0>(i.param);
                             for (auto &c : n)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return n + "_" + stub_suffix(std::get<1>(i.param));
                         });

// ============================================================ stopped runs

// Everything a failing scenario needs: the package, any extra harness
// options, the message (built from the run, since it names paths), and
// what must be left in the work directory afterwards.
class StoppedRun;

struct Stop {
    const char *name;
    std::function<fs::path(StoppedRun &)> package;
    // The expected text, given the run and the TMP it had; with `regex`, a
    // pattern the whole text must match.
    std::function<std::string(const Outcome &, const std::string &tmp_win)> message;
    std::vector<std::string> left; // names in the work directory afterwards
    bool has_workdir = true;       // false: no work directory may exist
    bool check_left = true;        // false: which files exist is the library's business
    bool regex = false;
    std::vector<std::string> harness = {};
    // Called just before the run; may change the options or skip the test.
    std::function<void(StoppedRun &, RunOptions &)> before = nullptr;
};

class StoppedRun : public Package, public testing::WithParamInterface<Stop> {};

void PrintTo(const Stop &s, std::ostream *os) { *os << s.name; }

}

// ------------------------------------------------------------------ cases

namespace {

std::string in_workdir(const Outcome &r, const std::string &name) { return r.workdir_win + "\\" + name; }

// A one-file cabinet whose only data block can be damaged at will.
bytes one_block(uint16_t comp_type, const bytes &payload, uint16_t uncomp, bool checksum = true, int32_t damage = 0) {
    cabw::cabinet cab;
    cabw::folder f;
    f.comp_type = comp_type;
    cabw::block b;
    b.data = payload;
    b.uncomp = uncomp;
    b.checksum = checksum;
    b.checksum_xor = damage;
    f.blocks.push_back(b);
    cab.folders.push_back(f);
    cabw::file file;
    file.name = "one.bin";
    file.size = uncomp;
    cab.files.push_back(file);
    return cabw::write(cab);
}

bytes named(const std::vector<std::string> &names) {
    FileList files;
    for (const auto &n : names) files.push_back({n, text("content of " + n)});
    return cab_stored(files);
}

std::string fdi_failed(int code) { return "FDICopy() failed: code " + std::to_string(code) + "\n"; }

// Two cabinets of one set: the first holds setup.exe and the start of
// big.bin, the second the rest of it. `second` may spoil the second one.
struct SetPair {
    bytes first, second;
};

SetPair spanning_set(const bytes &setup, const std::function<void(cabw::cabinet &)> &spoil,
                     const std::function<void(cabw::cabinet &)> &spoil_first = nullptr) {
    bytes big = noise(100000, 11);
    bytes all = setup;
    all.insert(all.end(), big.begin(), big.end());
    cabw::folder whole = cabw::stored_folder(all);
    // Cut at the first block boundary inside big.bin.
    size_t cut = setup.size() / 32768 + 1;
    cabw::cabinet a, b;
    a.set_id = b.set_id = 0x5e7;
    a.index = 0;
    b.index = 1;
    a.next_cab = "part2.exe";
    a.next_disk = "disk 2";
    b.prev_cab = "package.exe";
    b.prev_disk = "disk 1";
    cabw::folder fa, fb;
    fa.blocks.assign(whole.blocks.begin(), whole.blocks.begin() + cut);
    fb.blocks.assign(whole.blocks.begin() + cut, whole.blocks.end());
    a.folders.push_back(fa);
    b.folders.push_back(fb);
    cabw::file s;
    s.name = "setup.exe";
    s.size = (uint32_t)setup.size();
    a.files.push_back(s);
    cabw::file g;
    g.name = "big.bin";
    g.size = (uint32_t)big.size();
    g.offset = (uint32_t)setup.size();
    g.folder = cabw::continued_to_next;
    a.files.push_back(g);
    g.folder = cabw::continued_from_prev;
    b.files.push_back(g);
    if (spoil) spoil(b);
    if (spoil_first) spoil_first(a);
    return {cabw::write(a), cabw::write(b)};
}

// Damages one byte of a cabinet.
bytes patched(bytes cab, size_t at, uint8_t value) {
    cab.at(at) = value;
    return cab;
}

const std::vector<Stop> &stops() {
    static const std::vector<Stop> cases = [] {
        std::vector<Stop> v;
        auto plain = [](const char *name, std::function<fs::path(StoppedRun &)> pkg,
                        std::function<std::string(const Outcome &, const std::string &)> msg,
                        std::vector<std::string> left, bool has_workdir = true) {
            Stop s;
            s.name = name;
            s.package = pkg;
            s.message = msg;
            s.left = left;
            s.has_workdir = has_workdir;
            return s;
        };
        auto fixed = [](std::string m) { return [m](const Outcome &, const std::string &) { return m; }; };
        auto library = [&](const char *name, std::function<fs::path(StoppedRun &)> pkg, int code) {
            Stop s = plain(name, pkg, fixed(fdi_failed(code)), {});
            s.check_left = false;
            return s;
        };
        auto raw = [](bytes tail) { return [tail](StoppedRun &t) { return t.concat(tail); }; };
        auto packed = [](std::function<bytes(StoppedRun &)> make) {
            return [make](StoppedRun &t) { return t.concat(make(t)); };
        };

        // -- what LocateCab checks, before anything is created
        v.push_back(plain("nothing_attached", raw({}), fixed("There is no attached file."), {}, false));
        v.push_back(plain("three_bytes_attached", raw(text("MSC")), fixed("There is no attached file."), {}, false));
        v.push_back(plain("not_a_cabinet", raw(text("PK\3\4 a zip, not a cabinet")),
                          fixed("The file attached is not a CAB file."), {}, false));
        v.push_back(plain("mscf_in_lower_case", raw(text("mscf0123456789012345678901234567890123")),
                          fixed("The file attached is not a CAB file."), {}, false));

        // -- the library's verdicts, through FDICopy
        v.push_back(library("header_cut_short", raw({'M', 'S', 'C', 'F', 0, 0, 0, 0, 0x40, 0, 0}), 2));
        v.push_back(library("format_version_2_3", raw(patched(named({"a.txt"}), 25, 2)), 3));
        v.push_back(library("data_checksum_wrong", packed([](StoppedRun &) {
                                return one_block(0, text("checked data"), 12, true, 0x100);
                            }),
                            4));
        v.push_back(library("cabinet_cut_in_data", raw([] {
                                bytes c = cab_stored({{"cut.bin", noise(5000, 3)}});
                                c.resize(c.size() - 1000);
                                return c;
                            }()),
                            4));
        v.push_back(library("unknown_compression_type", packed([](StoppedRun &) {
                                return one_block(0x000f, text("whatever"), 8);
                            }),
                            6));
        // An MSZIP block must start with "CK".
        v.push_back(library("mszip_block_without_signature", packed([](StoppedRun &) {
                                return one_block(1, text("XX\x03"), 10, false);
                            }),
                            7));

        // -- names the launcher will not create
        auto refused = [](const char *name, const std::string &stored, int code, std::vector<std::string> left) {
            Stop s;
            s.name = name;
            s.package = [stored](StoppedRun &t) { return t.concat(named({"first.txt", stored})); };
            s.message = [stored, code](const Outcome &r, const std::string &) {
                return "Failed to create extractiong file " + in_workdir(r, stored) + ", error=" +
                       std::to_string(code);
            };
            s.left = left;
            return s;
        };
        v.push_back(refused("name_with_backslash", "sub\\file.txt", 3, {"first.txt"}));
        v.push_back(refused("name_with_slash", "sub/file.txt", 3, {"first.txt"}));
        v.push_back(refused("name_climbing_out", "..\\escaped.txt", 3, {"first.txt"}));
        v.push_back(refused("name_dot_dot", "..", 123, {"first.txt"}));
        v.push_back(refused("name_device", "con", 123, {"first.txt"}));
        v.push_back(refused("name_device_with_extension", "nul.txt", 123, {"first.txt"}));
        v.push_back(refused("name_stream", "a:b", 123, {"first.txt"}));
        // Win32 drops trailing dots and spaces: these would be setup.exe.
        v.push_back(refused("name_trailing_dot", "setup.exe.", 123, {"first.txt"}));
        v.push_back(refused("name_trailing_space", "setup.exe ", 123, {"first.txt"}));
        v.push_back(refused("name_console_input", "CONIN$", 123, {"first.txt"}));
        // Creation never replaces a file: the first copy stays.
        v.push_back(refused("name_twice", "first.txt", 80, {"first.txt"}));
        {
            // Names are decoded before they are checked: a name flagged as
            // UTF-8 (0x80) that is not is refused, shown with U+FFFD for
            // each stray byte; an unflagged one is read through code page
            // 1252, where B9 is the superscript one that makes COM¹ a port.
            auto decoded = [](const char *name, const std::string &stored, uint16_t attribs,
                              const std::string &shown) {
                Stop s;
                s.name = name;
                s.package = [stored, attribs](StoppedRun &t) {
                    cabw::cabinet cab = cabw::single_folder({{"first.txt", text("first")}, {stored, text("x")}});
                    cab.files[1].attribs = attribs;
                    return t.concat(cabw::write(cab));
                };
                s.message = [shown](const Outcome &r, const std::string &) {
                    return "Failed to create extractiong file " + in_workdir(r, shown) + ", error=123";
                };
                s.left = {"first.txt"};
                return s;
            };
            v.push_back(decoded("name_flagged_but_not_utf8", "bad\xe9\xff.txt", 0xa0, "bad\ufffd\ufffd.txt"));
            v.push_back(decoded("name_flagged_overlong_slash", "a\xc0\xaf" "b", 0xa0, "a\ufffd\ufffd" "b"));
            v.push_back(decoded("name_unflagged_superscript_port", "com\xb9.txt", 0x20, "com¹.txt"));
            v.push_back(decoded("name_flagged_superscript_port", "LPT³", 0xa0, "LPT³"));
        }
        {
            // A name the 256-character path buffer cannot hold after the work
            // directory: refused (ERROR_FILENAME_EXCED_RANGE), not cut and
            // used. The message is cut to 255 characters (where it is cut is
            // the launcher's choice), so the text must be a prefix of the whole.
            const std::string longest(250, 'n');
            Stop s = plain("name_too_long_for_the_path", packed([longest](StoppedRun &) {
                               return named({"first.txt", longest});
                           }),
                           nullptr, {"first.txt"});
            s.regex = true;
            s.message = [](const Outcome &r, const std::string &) {
                return "Failed to create extractiong file " + regex_quote(r.workdir_win) +
                       "\\\\n*(, error=206)?";
            };
            v.push_back(s);
        }
        {
            // The same with characters of two units each: the path and the
            // message are counted in units, and cut between characters.
            const std::string smiles = [] {
                std::string n;
                for (int i = 0; i < 63; i++) n += "😀";
                return n;
            }();
            Stop s = plain("name_too_long_for_the_path_in_pairs", packed([smiles](StoppedRun &) {
                               cabw::cabinet cab = cabw::single_folder({{"first.txt", text("first")}, {smiles, text("x")}});
                               cab.files[1].attribs = 0xa0;
                               return cabw::write(cab);
                           }),
                           nullptr, {"first.txt"});
            s.regex = true;
            s.message = [](const Outcome &r, const std::string &) {
                return "Failed to create extractiong file " + regex_quote(r.workdir_win) + "\\\\(😀)*(, error=206)?";
            };
            v.push_back(s);
        }

        // -- running setup.exe
        v.push_back(plain("no_setup_exe", packed([](StoppedRun &) { return named({"readme.txt", "data.bin"}); }),
                          [](const Outcome &r, const std::string &) {
                              return "Package contains no setup.exe file at " + in_workdir(r, "setup.exe") + ".";
                          },
                          {"data.bin", "readme.txt"}));
        v.push_back(plain("setup_exe_not_a_program", packed([](StoppedRun &) {
                              return named({"setup.exe"});
                          }),
                          // ERROR_BAD_EXE_FORMAT, in hex.
                          fixed("Failed to execute setup.exe, error c1"), {"setup.exe"}));
        {
            // A cabinet cannot hold a directory, so one is made in the work
            // directory while the extraction of a large file is under way.
            Stop s = plain("setup_exe_is_a_directory", packed([](StoppedRun &) {
                               return cab_mszip({{"large.bin", bytes(24 << 20, 0)}});
                           }),
                           fixed("Package setup.exe is not a file."), {"large.bin", "setup.exe"});
            s.harness = {"--plant-dir", "setup.exe"};
            v.push_back(s);
        }

        // -- removing the work directory
        v.push_back(plain("file_held_open", packed([](StoppedRun &t) {
                              return cab_stored(t.setup_files("hold data.bin\n"));
                          }),
                          // ERROR_SHARING_VIOLATION (32), in hex, after a few
                          // seconds of trying. Files met before data.bin may be
                          // gone already.
                          [](const Outcome &r, const std::string &) {
                              return "Failed to delete file " + in_workdir(r, "data.bin") + ", error=20.";
                          },
                          {"data.bin"}));
        v.back().check_left = false; // files listed before data.bin are gone

        // -- creating the work directory
        {
            Stop s = plain("temporary_directory_uncreatable",
                           packed([](StoppedRun &) { return named({"a.txt"}); }),
                           nullptr, {}, false);
            s.before = [](StoppedRun &t, RunOptions &o) { o.tmp_win = win(t.tmp() / "missing" / "temp"); };
            // The temporary directory itself is created first; its parent
            // is missing: ERROR_PATH_NOT_FOUND.
            s.message = [](const Outcome &, const std::string &tmp_win) {
                return "Failed to create temporary directory " + tmp_win + "\\, error=3";
            };
            v.push_back(s);
        }
        {
            // The message shows the path as it is, in any script.
            Stop s = plain("temporary_directory_uncreatable_in_any_script",
                           packed([](StoppedRun &) { return named({"a.txt"}); }), nullptr, {}, false);
            s.before = [](StoppedRun &t, RunOptions &o) { o.tmp_win = win(t.tmp() / "нет" / "临时 😀"); };
            s.message = [](const Outcome &, const std::string &tmp_win) {
                return "Failed to create temporary directory " + tmp_win + "\\, error=3";
            };
            v.push_back(s);
        }
        {
            Stop s = plain("temporary_path_too_long", packed([](StoppedRun &) { return named({"a.txt"}); }),
                           fixed("Internal Error for GetTempPath() 0(ce)"), {}, false);
            s.before = [](StoppedRun &t, RunOptions &o) {
                o.tmp_win = win(t.tmp()) + "\\" + std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\" +
                            std::string(40, 'f');
            };
            v.push_back(s);
        }

        // -- the package file itself, held by someone else
        {
            // Another process has the package open for deletion; the
            // launcher's own open shares reading only: ERROR_SHARING_VIOLATION.
            Stop s = plain("package_held_by_another_process", packed([](StoppedRun &) { return named({"a.txt"}); }),
                           fixed("Internal Error for LocateCab::CreateFile 0(20)"), {}, false);
            s.harness = {"--hold-package"};
            v.push_back(s);
        }

        // -- sets of cabinets: the next one is opened beside the package
        auto set_case = [](const char *name, std::function<void(cabw::cabinet &)> spoil, bool second_present,
                           std::function<std::string(const Outcome &, const std::string &)> msg,
                           std::vector<std::string> left,
                           std::function<void(cabw::cabinet &)> spoil_first = nullptr) {
            Stop s;
            s.name = name;
            s.package = [spoil, second_present, spoil_first](StoppedRun &t) {
                SetPair set = spanning_set(read_bytes(settings().fake_setup()), spoil, spoil_first);
                if (second_present) t.concat(set.second, "part2.exe");
                return t.concat(set.first, "package.exe");
            };
            s.message = msg;
            s.left = left;
            return s;
        };
        v.push_back(set_case("next_cabinet_missing", nullptr, false,
                             fixed("Internal Error for FNOPEN::CreateFile 0(2)"), {"big.bin", "setup.exe"}));
        v.push_back(set_case("next_cabinet_of_another_set", [](cabw::cabinet &c) { c.set_id++; }, true,
                             fixed(fdi_failed(10)), {"big.bin", "setup.exe"}));
        v.push_back(set_case("next_cabinet_out_of_order", [](cabw::cabinet &c) { c.index = 2; }, true,
                             fixed(fdi_failed(10)), {"big.bin", "setup.exe"}));
        v.push_back(set_case("next_cabinet_reserves_differ",
                             [](cabw::cabinet &c) {
                                 c.data_reserve = 4;
                                 for (auto &b : c.folders[0].blocks) b.reserve = bytes(4, 0);
                             },
                             true, fixed(fdi_failed(9)), {"big.bin", "setup.exe"}));
        // The next cabinet's name must be one plain file name, in UTF-8:
        // the library refuses any other before it opens anything (code 1).
        // Joined to the package's directory it must fit MAX_PATH
        // (ERROR_FILENAME_EXCED_RANGE).
        v.push_back(set_case("next_cabinet_name_not_utf8", nullptr, false, fixed(fdi_failed(1)),
                             {"big.bin", "setup.exe"},
                             [](cabw::cabinet &c) { c.next_cab = "part\xe9.exe"; }));
        v.push_back(set_case("next_cabinet_name_with_a_directory", nullptr, false, fixed(fdi_failed(1)),
                             {"big.bin", "setup.exe"},
                             [](cabw::cabinet &c) { c.next_cab = "..\\part2.exe"; }));
        v.push_back(set_case("next_cabinet_path_too_long", nullptr, false,
                             fixed("Internal Error for FNOPEN::CreateFile 0(ce)"), {"big.bin", "setup.exe"},
                             [](cabw::cabinet &c) { c.next_cab = std::string(250, 'p') + ".exe"; }));
        return v;
    }();
    return cases;
}

} // namespace

TEST_P(StoppedRun, ShowsOneMessageAndLeavesWhatWasMade) {
    const Stop &c = GetParam();
    fs::path package = c.package(*this);
    if (HasFatalFailure()) return;
    RunOptions o;
    if (c.before) c.before(*this, o);
    if (IsSkipped() || HasFatalFailure()) return;
    o.harness.insert(o.harness.end(), c.harness.begin(), c.harness.end());
    Outcome r = run(package, o);
    for (const auto &n : r.notes) EXPECT_THAT(n, testing::Not(testing::StartsWith("ERROR"))) << r.raw;

    std::string tmp_win = o.tmp_win.empty() ? win(tmp()) : o.tmp_win;
    std::string expected = c.message(r, tmp_win);
    if (c.regex) {
        ASSERT_EQ(r.boxes.size(), 1u) << r.raw;
        EXPECT_THAT(r.boxes[0].text, testing::MatchesRegex(expected));
        EXPECT_LE(utf16_units(r.boxes[0].text), 255u);
        expected = r.boxes[0].text;
    }
    expect_stop(r, expected);

    if (!c.has_workdir) {
        EXPECT_TRUE(pellor_dirs(tmp()).empty()) << "a work directory was created";
        return;
    }
    ASSERT_FALSE(r.workdir.empty()) << "no work directory left";
    std::vector<std::string> left = c.left, found = names_in(r.workdir);
    std::sort(left.begin(), left.end());
    if (c.check_left)
        EXPECT_EQ(found, left);
    else
        for (const auto &n : left) EXPECT_THAT(found, testing::Contains(n));
    // Nothing was written beside the work directory.
    EXPECT_EQ(names_in(tmp()).size(), 1u) << "TMP holds more than the work directory";
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedRun, testing::ValuesIn(stops()),
                         [](const testing::TestParamInfo<Stop> &i) { return std::string(i.param.name); });

namespace {

// ========================================================= the whole set

// Sets run with both stubs.
class CabinetSet : public Package, public testing::WithParamInterface<Stub> {
public:
    void SetUp() override { prepare(GetParam()); }
};

// A set of cabinets spanning one folder, each a package of its own beside
// the first (the launcher reads every cabinet past its stub).
TEST_P(CabinetSet, FollowsASetOfCabinets) {
    fs::path first;
    for (int part = 1; part <= 5; part++) {
        REQUIRE_SAMPLE(sample, "multi_basic_pt" + std::to_string(part) + ".cab");
        fs::path p = concat(read_bytes(sample), "cabd_multi_basic_pt" + std::to_string(part) + ".cab");
        if (part == 1) first = p;
    }
    Outcome r = run(first);
    ASSERT_FALSE(r.workdir.empty()) << r.raw;
    expect_stop(r, "Package contains no setup.exe file at " + r.workdir_win + "\\setup.exe.");
    ASSERT_EQ(names_in(r.workdir), (std::vector<std::string>{"test1.txt", "test2.txt", "test3.txt"}));
    EXPECT_EQ(fs::file_size(r.workdir / "test1.txt"), 76u);
    EXPECT_EQ(fs::file_size(r.workdir / "test2.txt"), 38u);
    EXPECT_EQ(fs::file_size(r.workdir / "test3.txt"), 76u);
}

TEST_P(CabinetSet, RunsSetupFromASpanningSet) {
    SetPair set = spanning_set(read_bytes(settings().fake_setup()), nullptr);
    concat(set.second, "part2.exe");
    Outcome r = run(concat(set.first, "package.exe"));
    expect_complete(r);
    ASSERT_TRUE(r.setup.files.count("big.bin"));
    EXPECT_EQ(r.setup.files.at("big.bin").size, 100000u);
}

INSTANTIATE_TEST_SUITE_P(Stubs, CabinetSet, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// ================================================== packages over 2 GiB

// The package positions of a cabinet's offsets are the stub's size plus
// those: a folder that starts just below 2^31 in the cabinet lies past
// 2^31 in the package, where 32-bit positions wrapped and the run stopped
// with "FDICopy() failed: code 4". Folder 0 holds 2 GiB that no file uses
// and nothing reads, a hole in a sparse file; folder 1, whose data starts
// 28,000 bytes below 2^31, holds setup.exe and a 600,000-byte file. So the
// package takes about a megabyte of disk and the run writes no more, where
// one packed from a 2 GiB file writes 2 GiB twice (the package and the
// extracted file).
class OverTwoGiB : public Package, public testing::WithParamInterface<Stub> {
public:
    void SetUp() override { prepare(GetParam()); }

    // The package for `cab`, its folder 1's blocks moved to cabinet offset
    // `at` with a hole before them.
    fs::path sparse_package(const cabw::cabinet &cab, uint32_t at) {
        bytes b = cabw::write(cab);
        // The folder table follows the 36-byte header (no reserve, no
        // names): folder 1's first block is the field at 36 + 8.
        uint32_t f1 = (uint32_t)b[44] | (uint32_t)b[45] << 8 | (uint32_t)b[46] << 16 | (uint32_t)b[47] << 24;
        uint32_t total = at + (uint32_t)(b.size() - f1);
        for (int i = 0; i < 4; i++) {
            b[44 + i] = (uint8_t)(at >> (8 * i));
            b[8 + i] = (uint8_t)(total >> (8 * i));
        }
        bytes stub = read_bytes(stub_);
        fs::path out = dir_ / "pkg" / "big.exe";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        bool ok = pwrite(fd, stub.data(), stub.size(), 0) == (ssize_t)stub.size() &&
                  pwrite(fd, b.data(), f1, (off_t)stub.size()) == (ssize_t)f1 &&
                  pwrite(fd, b.data() + f1, b.size() - f1, (off_t)stub.size() + at) == (ssize_t)(b.size() - f1);
        EXPECT_TRUE(ok) << strerror(errno);
        ::close(fd);
        return out;
    }
};

TEST_P(OverTwoGiB, ReadsAFolderPastTwoGiBInThePackage) {
    cabw::cabinet cab;
    cab.folders.push_back(cabw::stored_folder(text("never read")));
    FileList files = {{"setup.exe", read_bytes(settings().fake_setup())}, {"data.bin", noise(600000, 11)}};
    bytes data;
    for (const auto &f : files) {
        cab.files.push_back({f.first, (uint32_t)f.second.size(), (uint32_t)data.size(), 1});
        data.insert(data.end(), f.second.begin(), f.second.end());
    }
    cab.folders.push_back(cabw::stored_folder(data));
    const uint32_t at = 2147483648u - 28000;
    fs::path package = sparse_package(cab, at);
    ASSERT_GT(fs::file_size(package), 2147483648u);
    struct stat st;
    ASSERT_EQ(stat(package.c_str(), &st), 0);
    EXPECT_LT((uint64_t)st.st_blocks * 512, 4u << 20) << "the package is not sparse here";

    Outcome r = run(package);
    expect_complete(r);
    ASSERT_TRUE(r.setup.files.count("data.bin")) << r.raw;
    EXPECT_EQ(r.setup.files.at("data.bin").size, 600000u);
    // Sparse or not, nothing else should meet a 2 GiB file in the build tree.
    if (!HasFailure()) fs::remove(package);
}

INSTANTIATE_TEST_SUITE_P(Stubs, OverTwoGiB, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// ============================================================ a full disk

// The extraction runs into a 64 KiB file system: the write comes up short
// and the library reports a write failure.
TEST_F(Package, FullDiskStopsTheExtraction) {
    fs::path small = dir_ / "small";
    if (!mount_tmpfs(small, "64k")) GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << ")";
    RunOptions o;
    o.tmp_win = win(small);
    Outcome r = run(concat(cab_stored({{"huge.bin", noise(300000, 5)}})), o);
    expect_stop(r, fdi_failed(8));
    auto dirs = pellor_dirs(small);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(names_in(dirs[0]), std::vector<std::string>{"huge.bin"});
}

// ================================================== others on the machine

// Other local users may create things in the temporary directory (when
// the package runs elevated or as SYSTEM it is C:\Windows\Temp), and the
// package's own folder holds whatever else was downloaded there. None of
// them may get into the run.

// Stubs of both builds: the token and descriptor code differs in layout,
// and each build restricts its own DLL search.
class Neighbours : public Package, public testing::WithParamInterface<Stub> {
public:
    void SetUp() override { prepare(GetParam()); }
};

// setup.exe reads its directory's DACL: entries for SYSTEM, the
// Administrators and the user running the package only, none for
// Everyone (S-1-1-0), Users (S-1-5-32-545), Authenticated Users (S-1-5-11)
// or Interactive (S-1-5-4). Wine keeps no descriptor of its own for a
// directory: it reports one made from the Unix mode (owner, SYSTEM, and
// Everyone for what "others" may do), so the mode itself must shut others
// out. The descriptor's own bytes (protection, inheritance, the
// Administrators) are checked by the unit tests.
TEST_P(Neighbours, WorkDirectoryIsClosedToOtherUsers) {
    // A process setup.exe leaves holds a file, so the run stops before the
    // work directory is removed and can be looked at.
    Outcome r = run(pack(cab_stored(setup_files("acl .\nhold data.bin\n"))));
    ASSERT_FALSE(r.workdir.empty()) << r.raw;
    expect_stop(r, "Failed to delete file " + r.workdir_win + "\\data.bin, error=20.");
    struct stat st;
    ASSERT_EQ(stat(r.workdir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07, 0u) << "mode " << std::oct << (st.st_mode & 07777);

    ASSERT_TRUE(r.setup.acls.count(".")) << r.raw;
    ASSERT_FALSE(r.setup.user.empty());
    const std::set<std::string> trusted = {"S-1-5-18", "S-1-5-32-544", r.setup.user};
    const unsigned full_control = 0x1f01ff;
    bool user_has_full_control = false;
    for (const Ace &a : r.setup.acls.at(".").entries) {
        EXPECT_TRUE(trusted.count(a.sid)) << "an entry for " << a.sid << " (mask " << std::hex << a.mask << ")";
        if (a.type == 0 && a.sid == r.setup.user && (a.mask & full_control) == full_control)
            user_has_full_control = true;
    }
    EXPECT_TRUE(user_has_full_control) << r.raw;
}

// A DLL the system loads on demand, planted beside the package, as one
// lies in a downloads folder: the message box's theme code asks for
// uxtheme.dll, and Wine is told to prefer a DLL it finds to its own. The
// probe records every load. A program that leaves its DLL search as it is
// (msgbox_probe.exe, built alike) loads it from there, which shows the
// plant works; the package never does, whether its run ends in a message
// box or goes to the end.
TEST_P(Neighbours, NeverLoadsADllFromItsFolder) {
    const std::string &tools = GetParam() == Stub::x64 ? settings().tools : settings().tools86;
    fs::path probe = fs::path(tools) / "dll_probe.dll", control = fs::path(tools) / "msgbox_probe.exe";
    for (const fs::path &p : {probe, control})
        if (!fs::exists(p)) GTEST_SKIP() << "no " << p;
    fs::copy_file(probe, dir_ / "pkg" / "uxtheme.dll");
    fs::copy_file(control, dir_ / "pkg" / "msgbox_probe.exe");
    fs::path loads = dir_ / "out" / "loads.txt";
    RunOptions o = options();
    const char *overrides = getenv("WINEDLLOVERRIDES");
    o.env.push_back(std::string("WINEDLLOVERRIDES=") + (overrides ? overrides : "") + ";uxtheme=n,b");
    o.harness = {"--env", "PELLOR_PROBE_LOG=" + win(loads)};
    auto loaded = [&] {
        std::ifstream in(loads);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    run(dir_ / "pkg" / "msgbox_probe.exe", o);
    ASSERT_THAT(loaded(), testing::HasSubstr("LOADED " + win(dir_ / "pkg" / "msgbox_probe.exe")))
        << "the planted DLL is not loaded even by a program that does nothing against it";

    struct Case {
        const char *name;
        fs::path package;
        bool completes;
    };
    const Case cases[] = {
        {"message box", concat({}, "stops.exe"), false},
        {"complete run", pack(cab_stored(setup_files("exit 0\n")), "completes.exe"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(loads);
        Outcome r = run(c.package, o);
        if (c.completes)
            expect_complete(r);
        else
            expect_stop(r, "There is no attached file.");
        EXPECT_EQ(loaded(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Stubs, Neighbours, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// A folder of someone else's, which the run must leave as it was.
fs::path someone_elses(const fs::path &dir) {
    fs::path other = dir / "other";
    fs::create_directories(other);
    write_bytes(other / "theirs.txt", text("not the package's"));
    return other;
}

void expect_untouched(const fs::path &other) {
    EXPECT_EQ(names_in(other), std::vector<std::string>{"theirs.txt"});
    EXPECT_EQ(read_bytes(other / "theirs.txt"), text("not the package's"));
}

// Runs the package while a watcher looks at its work directory; once
// `ready` says so, the watcher moves the directory aside (to TMP/aside)
// and puts a link to `other` in its place, then calls `then`. This is done
// from the Linux side, as someone with the right to would turn it into a
// mount point on Windows (Wine follows the link as Windows follows a mount
// point); the stub's held handle keeps Windows programs from doing it
// (WorkDirectoryCannotBeMoved), Wine cannot refuse the Linux side. Returns
// the directory's name, empty when the swap never came.
std::string run_swapping(Package &t, const fs::path &package, const fs::path &other,
                         const std::function<bool(const fs::path &)> &ready, Outcome &r,
                         const std::function<void()> &then = nullptr) {
    std::atomic<bool> finished{false};
    std::string swapped;
    std::thread watcher([&] {
        while (!finished) {
            auto dirs = pellor_dirs(t.tmp());
            if (dirs.size() == 1 && ready(dirs[0])) {
                fs::rename(dirs[0], t.tmp() / "aside");
                fs::create_directory_symlink(other, dirs[0]);
                swapped = dirs[0].filename().string();
                if (then) then();
                return;
            }
            usleep(500);
        }
    });
    r = t.run(package);
    finished = true;
    watcher.join();
    return swapped;
}

std::string replaced(const std::string &workdir_win) {
    return "The temporary directory " + workdir_win + " was replaced during the run.";
}

// The swap comes while the extraction writes its first file, a large one;
// the next file is never created, in the other folder or anywhere.
TEST_F(Package, StopsWhenTheWorkDirectoryIsReplacedDuringTheExtraction) {
    fs::path other = someone_elses(dir_);
    const size_t large = 64 << 20;
    FileList files = {{"large.bin", bytes(large, 0)}};
    for (auto &f : setup_files("exit 0\n")) files.push_back(f);
    uintmax_t written_at_swap = 0;
    auto writing = [&](const fs::path &d) {
        std::error_code ec;
        written_at_swap = fs::file_size(d / "large.bin", ec);
        return !ec && written_at_swap >= (1u << 20);
    };
    Outcome r;
    std::string swapped = run_swapping(*this, pack(cab_mszip(files)), other, writing, r);
    ASSERT_FALSE(swapped.empty()) << "the work directory was never swapped: " << r.raw;
    ASSERT_LT(written_at_swap, large) << "the extraction finished before the swap";

    expect_stop(r, replaced(win(tmp()) + "\\\\" + swapped));
    EXPECT_FALSE(r.setup.ran);
    expect_untouched(other);
    // The run's own directory keeps what was made before the stop.
    EXPECT_EQ(names_in(tmp() / "aside"), std::vector<std::string>{"large.bin"});
}

// The swap comes while setup.exe runs (it waits for the test's signal):
// the clean-up deletes nothing, neither in the other folder nor in the
// run's own directory.
TEST_F(Package, StopsWhenTheWorkDirectoryIsReplacedBeforeTheCleanUp) {
    fs::path other = someone_elses(dir_);
    auto waiting = [&](const fs::path &) {
        std::ifstream log(log_path());
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return text.find("WAITING go") != std::string::npos;
    };
    auto signal = [&] { write_bytes(dir_ / "out" / "go", {}); };
    Outcome r;
    std::string swapped = run_swapping(*this, pack(cab_stored(setup_files("wait go\n"))), other, waiting, r, signal);
    ASSERT_FALSE(swapped.empty()) << "the work directory was never swapped: " << r.raw;

    expect_stop(r, replaced(win(tmp()) + "\\\\" + swapped));
    EXPECT_TRUE(r.setup.done) << r.raw;
    expect_untouched(other);
    EXPECT_EQ(names_in(tmp() / "aside"), (std::vector<std::string>{"data.bin", "mode.txt", "setup.exe"}));
}

// What setup.exe leaves in the work directory goes with it: a read-only
// file, folders with files in them (read-only too), a file a process it
// started holds for a second.
TEST_F(Package, CleanUpRemovesWhatSetupLeft) {
    struct row {
        const char *what, *mode;
    };
    const row rows[] = {
        {"a read-only file", "readonly data.bin\n"},
        {"folders with files", "mkdir sub\nmkdir sub\\deeper\nwrite sub\\deeper\\x.txt\nreadonly sub\\deeper\\x.txt\n"
                               "write sub\\y.txt\nreadonly sub\n"},
        {"a file held for a second", "hold-briefly data.bin\n"},
    };
    int n = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        fs::remove(log_path());
        Outcome r = run(pack(cab_stored(setup_files(w.mode)), "clean" + std::to_string(n++) + ".exe"));
        expect_complete(r);
        EXPECT_THAT(r.setup.other, testing::Not(testing::Contains(testing::StartsWith("FAIL")))) << r.raw;
        EXPECT_TRUE(names_in(tmp()).empty()) << r.raw;
    }
}

// The temporary directory itself, the work directory's parent, swapped
// for a link to another folder that holds a directory of the work
// directory's name with someone's file in it: during the extraction, and
// while setup.exe runs, before the clean-up. Through the path, files would
// be created in that folder, and the clean-up would delete its file; the
// run stops instead, and the other folder keeps exactly what it had.
TEST_F(Package, NothingOutsideWhenTheTemporaryDirectoryIsSwapped) {
    struct row {
        const char *when;
        bool large; // a large first file, swapped while it is written
    };
    for (const row &w : {row{"during the extraction", true}, row{"before the clean-up", false}}) {
        SCOPED_TRACE(w.when);
        fs::remove_all(dir_ / "elsewhere");
        fs::remove_all(tmp());
        fs::remove_all(dir_ / "tmp-aside");
        fs::create_directories(tmp());
        fs::remove(log_path());
        FileList files;
        if (w.large) files.push_back({"large.bin", bytes(64 << 20, 0)});
        for (auto &f : setup_files(w.large ? "exit 0\n" : "wait go\n")) files.push_back(f);
        fs::path package = pack(cab_mszip(files), std::string("swap") + (w.large ? "1" : "2") + ".exe");
        std::atomic<bool> finished{false};
        std::string swapped;
        fs::path elsewhere = dir_ / "elsewhere";
        std::thread watcher([&] {
            while (!finished) {
                auto dirs = pellor_dirs(tmp());
                std::error_code ec;
                bool ready = dirs.size() == 1 &&
                             (w.large ? fs::file_size(dirs[0] / "large.bin", ec) >= (1u << 20) && !ec
                                      : [&] {
                                            bytes log = read_bytes(log_path());
                                            return std::string(log.begin(), log.end()).find("WAITING go") !=
                                                   std::string::npos;
                                        }());
                if (ready) {
                    swapped = dirs[0].filename().string();
                    fs::create_directories(elsewhere / swapped);
                    write_bytes(elsewhere / swapped / "theirs.txt", text("not the package's"));
                    fs::rename(tmp(), dir_ / "tmp-aside");
                    fs::create_directory_symlink(elsewhere, tmp());
                    if (!w.large) write_bytes(dir_ / "out" / "go", {});
                    return;
                }
                usleep(500);
            }
        });
        Outcome r = run(package);
        finished = true;
        watcher.join();
        ASSERT_FALSE(swapped.empty()) << "the temporary directory was never swapped: " << r.raw;
        expect_stop(r, "The temporary directory " + win(tmp()) + "\\\\" + swapped + " was replaced during the run.");
        expect_untouched(elsewhere / swapped);
        fs::remove(tmp());
        fs::rename(dir_ / "tmp-aside", tmp());
    }
}

// The temporary directory swapped in the middle of the clean-up, after its
// check: a process setup.exe started holds data.bin for a second, the
// clean-up waits for it, and meanwhile the temporary directory becomes a
// link to a folder whose directory of the same name holds files named as
// the package's. The clean-up goes on through its handle and the other
// folder's files stay; the directory's removal then stops. (On Windows the
// run's own files go; Wine deletes a file by the path it was opened under,
// which now leads elsewhere, where it finds nothing of the run's: the
// run's files stay, and the clean-up, seeing them listed again, stops
// rather than trying for ever.)
TEST_F(Package, CleanUpDeletesOnlyItsOwnFilesWhenSwappedMeanwhile) {
    fs::path elsewhere = dir_ / "elsewhere";
    std::atomic<bool> finished{false};
    std::string swapped;
    std::thread watcher([&] {
        while (!finished) {
            auto dirs = pellor_dirs(tmp());
            bytes log = read_bytes(log_path());
            std::string said(log.begin(), log.end());
            if (dirs.size() == 1 && said.find("HELD ") != std::string::npos && said.find("DONE") != std::string::npos) {
                usleep(300000); // the clean-up is waiting for data.bin now
                swapped = dirs[0].filename().string();
                fs::create_directories(elsewhere / swapped);
                for (const char *n : {"data.bin", "mode.txt", "setup.exe"})
                    write_bytes(elsewhere / swapped / n, text("not the package's"));
                fs::rename(tmp(), dir_ / "tmp-aside");
                fs::create_directory_symlink(elsewhere, tmp());
                return;
            }
            usleep(1000);
        }
    });
    Outcome r = run(pack(cab_stored(setup_files("hold-briefly data.bin\n"))));
    finished = true;
    watcher.join();
    ASSERT_FALSE(swapped.empty()) << "the temporary directory was never swapped: " << r.raw;
    expect_stop(r, "Failed to delete directory " + win(tmp()) + "\\\\" + swapped + ", error=91.");
    EXPECT_EQ(names_in(elsewhere / swapped), (std::vector<std::string>{"data.bin", "mode.txt", "setup.exe"}));
    for (const char *n : {"data.bin", "mode.txt", "setup.exe"})
        EXPECT_EQ(read_bytes(elsewhere / swapped / n), text("not the package's")) << n;
}

// setup.exe cannot rename its own directory while the run holds it (the
// held handle shares no deletion): the rename fails with
// ERROR_SHARING_VIOLATION and the run ends normally.
TEST_F(Package, WorkDirectoryCannotBeMoved) {
    Outcome r = run(pack(cab_stored(setup_files("rename-dir -moved\n"))));
    expect_complete(r);
    EXPECT_THAT(r.setup.other, testing::Contains("FAIL rename 32")) << r.raw;
    EXPECT_TRUE(names_in(tmp()).empty());
}

// An existing directory of the chosen name is refused, never used, even
// when its name is known: ERROR_ALREADY_EXISTS. The name cannot be
// guessed, so Wine's random numbers are fixed for this run
// (fixed_random.cpp) and the directory is taken first. Should the run get
// as far as setup.exe, it says what the random numbers were: fixed, then
// the name did not come from them.
TEST_F(Package, RefusesAWorkDirectoryNameThatIsTaken) {
    if (!fs::exists(settings().fixed_random)) GTEST_SKIP() << "no " << settings().fixed_random;
    fs::path taken = tmp() / "PELLOR5a5a5a5a";
    fs::create_directories(taken);
    write_bytes(taken / "theirs.txt", text("not the package's"));
    RunOptions o = options();
    o.env.push_back("LD_PRELOAD=" + settings().fixed_random);
    Outcome r = run(pack(cab_stored(setup_files("random\n"))), o);
    if (r.setup.ran && r.setup.module.find("PELLOR5a5a5a5a") == std::string::npos) {
        ASSERT_THAT(r.setup.other, testing::Not(testing::Contains("RANDOM 5a5a5a5a")))
            << "the work directory's name does not come from the system's random numbers: " << r.setup.module;
        GTEST_SKIP() << "this Wine's random numbers do not come from getrandom()";
    }
    expect_stop(r, "Failed to create temporary directory " + win(tmp()) + "\\\\PELLOR5a5a5a5a, error=b7");
    EXPECT_FALSE(r.setup.ran);
    EXPECT_EQ(names_in(taken), std::vector<std::string>{"theirs.txt"});
}

// ============================================================= x86 stub

class ReleaseStub : public Package {
protected:
    void SetUp() override { prepare(Stub::x86); }
};

TEST_F(ReleaseStub, RunsSetupAndCleansUp) {
    RunOptions o = options();
    o.args = {"ignored"};
    Outcome r = run(pack(cab_mszip(setup_files(""))), o);
    expect_complete(r);
    ASSERT_TRUE(r.setup.ran);
    EXPECT_THAT(r.setup.cmdline, testing::MatchesRegex("\".*\\\\\\\\PELLOR[0-9a-f]+\\\\setup\\.exe\""));
    EXPECT_EQ(r.setup.cwd, win(dir_ / "cwd"));
}

// A package in a folder outside the ANSI code page, with a UTF-8 stored
// name beyond the Basic Multilingual Plane: the wide calls of the 32-bit
// build too.
TEST_F(ReleaseStub, RunsFromAnyPlaceWithUtf8Names) {
    RunOptions o;
    o.timeout_ms = 90000;
    const std::vector<StoredName> names = {{"beyond_the_bmp_utf8", "笑😀.txt", 0xa0, "笑😀.txt"}};
    Outcome r = run(pack(names_cabinet(*this, names), "我的文件/Пакет установки.exe"), o);
    expect_complete(r);
    expect_found(r, names);
}

// A package renamed while it starts, and another package put under its
// name: the stub reads the file it was started from, under its new name, or
// stops; it never extracts or runs the other package's setup.exe. Both
// stubs, since the 32-bit one runs under another Wine.
class ReplacedPackage : public Package, public testing::WithParamInterface<Stub> {
protected:
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(ReplacedPackage, NeverRunsTheOtherPackage) {
    FileList mine = setup_files("");
    mine.push_back({"mine.txt", text("mine")});
    FileList theirs = setup_files("");
    theirs.push_back({"theirs.txt", text("theirs")});
    fs::path package = pack(cab_stored(mine));
    fs::path other = pack(cab_stored(theirs), "other.exe");
    RunOptions o = options();
    o.harness = {"--replace-package", win(other)};
    Outcome r = run(package, o);
    ASSERT_NE(std::find(r.notes.begin(), r.notes.end(), "REPLACED"), r.notes.end()) << r.raw;
    EXPECT_EQ(r.setup.files.count("theirs.txt"), 0u) << r.raw;
    if (r.setup.ran) {
        expect_complete(r);
        EXPECT_EQ(r.setup.files.count("mine.txt"), 1u) << r.raw;
    } else {
        expect_stop(r, "The package " + win(package) + " was replaced while it started.");
    }
}

INSTANTIATE_TEST_SUITE_P(Stubs, ReplacedPackage, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

TEST_F(ReleaseStub, SaysWhenNothingIsAttached) {
    Outcome r = run(concat({}));
    expect_stop(r, "There is no attached file.");
    EXPECT_TRUE(pellor_dirs(tmp()).empty());
}

// ==================================================== pellor-pack, whole

// How a user makes a package: pellor-pack -o pkg.exe DIR (LZX, window 2^21),
// then, for a signed one, osslsigncode on the finished package.
struct Packing {
    const char *name;
    bool release_stub;                 // x86 under 32-bit Wine, else x64
    std::vector<std::string> options;  // pellor-pack's, before -o
    bool signed_;
};

void PrintTo(const Packing &p, std::ostream *os) { *os << p.name; }

// A throwaway self-signed code-signing certificate made in `dir`/out, then
// the signature on the package, verified: dir/pkg/signed.exe.
fs::path sign_package(const fs::path &dir, const fs::path &package) {
    fs::path key = dir / "out" / "key.pem", cert = dir / "out" / "cert.pem", out = dir / "pkg" / "signed.exe";
    Proc k = run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=Pellor test signer", "-keyout", key.string(), "-out", cert.string()},
                         "", {}, 60);
    EXPECT_EQ(k.status, 0) << "openssl: " << k.out;
    Proc s = run_command({"/usr/bin/osslsigncode", "sign", "-certs", cert.string(), "-key", key.string(), "-n",
                          "Pellor test package", "-in", package.string(), "-out", out.string()},
                         "", {}, 60);
    EXPECT_EQ(s.status, 0) << "osslsigncode sign: " << s.out;
    Proc v = run_command({"/usr/bin/osslsigncode", "verify", "-CAfile", cert.string(), "-in", out.string()}, "",
                         {}, 60);
    EXPECT_EQ(v.status, 0) << "osslsigncode verify: " << v.out;
    return out;
}

class PackedFolder : public Package, public testing::WithParamInterface<Packing> {
protected:
    void SetUp() override { prepare(GetParam().release_stub ? Stub::x86 : Stub::x64); }

    fs::path sign(const fs::path &package) { return sign_package(dir_, package); }
};

TEST_P(PackedFolder, RunsSetupThatSeesEveryFile) {
    const Packing &p = GetParam();
    if (p.signed_ && !fs::exists("/usr/bin/osslsigncode")) GTEST_SKIP() << "no osslsigncode (scripts/setup-machine.sh)";
    fs::path app = dir_ / "out" / "app";
    fs::create_directories(app);
    FileList files = setup_files("exit 0\n");
    bytes text_file;
    while (text_file.size() < 200000) {
        std::string line = "line " + std::to_string(text_file.size()) + " of a license text\r\n";
        text_file.insert(text_file.end(), line.begin(), line.end());
    }
    files.push_back({"license.txt", text_file});
    files.push_back({"frame.bin", bytes(32768, 0x5a)});
    files.push_back({"empty.txt", {}});
    // Names outside ASCII: stored as UTF-8 (flagged), found under their
    // real names.
    files.push_back({"прочти.txt", text("Привет")});
    files.push_back({"説明😀.txt", text("hello")});
    for (const auto &f : files) write_bytes(app / f.first, f.second);

    fs::path package = dir_ / "pkg" / "pkg.exe";
    std::vector<std::string> argv = {settings().pack};
    argv.insert(argv.end(), p.options.begin(), p.options.end());
    for (const std::string &a : {std::string("-o"), package.string(), app.string()}) argv.push_back(a);
    Proc made = run_command(argv, "", {}, 120);
    ASSERT_EQ(made.status, 0) << "pellor-pack: " << made.out;
    if (p.signed_) package = sign(package);
    if (HasFailure()) return;

    RunOptions o;
    if (p.release_stub) o.timeout_ms = 90000;
    Outcome r = run(package, o);
    expect_complete(r);
    ASSERT_EQ(r.setup.files.size(), files.size()) << r.raw;
    for (const auto &f : files) {
        ASSERT_TRUE(r.setup.files.count(f.first)) << f.first;
        EXPECT_EQ(r.setup.files.at(f.first).size, f.second.size()) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packings, PackedFolder,
    testing::Values(Packing{"x64_lzx21", false, {"--stub", "x64"}, false},
                    Packing{"x64_mszip", false, {"--stub", "x64", "-m", "mszip"}, false},
                    Packing{"x64_lzx21_signed", false, {"--stub", "x64"}, true},
                    // The defaults: the x86 release stub built into pellor-pack, lzx:21.
                    Packing{"x86_release_signed", true, {}, true}),
    [](const testing::TestParamInfo<Packing> &i) { return std::string(i.param.name); });

// ====================================== icon, version information, manifest

// pellor-pack --icon, --version-info and --manifest, read back from the
// package through the system's own calls (resource_probe.exe: the version
// calls, the icon extraction, the activation context its loader makes of
// the manifest), then the package run to its end, with each stub.
struct Branding {
    const char *name;
    Stub stub;
    bool icon, version;
    const char *manifest; // run level, or null for none
    bool signed_;
};

void PrintTo(const Branding &b, std::ostream *os) { *os << b.name; }

class BrandedPackage : public Package, public testing::WithParamInterface<Branding> {
protected:
    void SetUp() override { prepare(GetParam().stub); }
};

// The probe's report, line by line, keyed by its first word (and size, for
// ICON).
std::map<std::string, std::string> probe_lines(const std::string &out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "ICON" || key == "STRING" || key == "SETTING") {
            size_t split = rest.find_first_of(key == "ICON" ? " " : "=");
            key += " " + rest.substr(0, split);
            rest = rest.substr(split + 1);
        }
        lines[key] = rest;
    }
    return lines;
}

TEST_P(BrandedPackage, ShowsWhatWasAskedAndRunsToItsEnd) {
    const Branding &b = GetParam();
    if (!fs::exists(settings().resource_probe())) GTEST_SKIP() << "no resource_probe.exe";
    if (b.signed_ && !fs::exists("/usr/bin/osslsigncode")) GTEST_SKIP() << "no osslsigncode (scripts/setup-machine.sh)";
    fs::path app = dir_ / "out" / "app", icon = dir_ / "out" / "app.ico";
    fs::create_directories(app);
    for (const auto &f : setup_files("exit 0\n")) write_bytes(app / f.first, f.second);
    // An image a size, each of its own colour, in the forms icon files
    // hold: bitmaps of 32 and 8 bits, a PNG for 256.
    write_bytes(icon, icow::ico({{16, icow::bitmap(16, 32, 0xff0000)},
                                 {32, icow::bitmap(32, 8, 0x00ff00)},
                                 {48, icow::bitmap(48, 32, 0x0000ff)},
                                 {256, icow::png(256, 0xffff00)}}));

    fs::path package = dir_ / "pkg" / "app-setup.exe";
    std::vector<std::string> argv = {settings().pack, "-q", "--stub", b.stub == Stub::x64 ? "x64" : "x86"};
    if (b.icon) argv.insert(argv.end(), {"--icon", icon.string()});
    if (b.version)
        for (const char *kv : {"FileVersion=2.1.0.37", "ProductVersion=2.1.0.0", "ProductName=D\xc3\xa9mo App",
                               "CompanyName=Example Ltd", "FileDescription=Demo App Setup",
                               "LegalCopyright=\xc2\xa9 2024 Example Ltd", "OriginalFilename=demo-setup.exe"})
            argv.insert(argv.end(), {"--version-info", kv});
    if (b.manifest) argv.insert(argv.end(), {"--manifest", b.manifest});
    argv.insert(argv.end(), {"-o", package.string(), app.string()});
    Proc made = run_command(argv, "", {}, 120);
    ASSERT_EQ(made.status, 0) << "pellor-pack: " << made.out;
    if (b.signed_) package = sign_package(dir_, package);
    if (HasFailure()) return;

    Proc listed = run_command({"/usr/bin/cabextract", "-l", package.string()}, "", {}, 60);
    EXPECT_EQ(listed.status, 0) << listed.out;
    for (const char *name : {"setup.exe", "mode.txt", "data.bin"})
        EXPECT_NE(listed.out.find(name), std::string::npos) << "cabextract -l: " << listed.out;

    Proc probed = run_command({getenv("PELLOR_WINE"), settings().resource_probe(), win(package), "16", "32", "48",
                               "256"},
                              "", {kLocale}, 60);
    ASSERT_EQ(probed.status, 0) << probed.out;
    std::map<std::string, std::string> got = probe_lines(probed.out);
    if (b.version) {
        EXPECT_EQ(got["FIXED"], "file=2.1.0.37 product=2.1.0.0 os=40004 type=1") << probed.out;
        EXPECT_EQ(got["TRANSLATION"], "0409 04b0");
        const std::map<std::string, std::string> strings = {
            {"STRING FileVersion", "2.1.0.37"},          {"STRING ProductVersion", "2.1.0.0"},
            {"STRING ProductName", "D\xc3\xa9mo App"},     {"STRING CompanyName", "Example Ltd"},
            {"STRING FileDescription", "Demo App Setup"}, {"STRING LegalCopyright", "\xc2\xa9 2024 Example Ltd"},
            {"STRING OriginalFilename", "demo-setup.exe"}};
        for (const auto &kv : strings) EXPECT_EQ(got[kv.first], kv.second) << kv.first << "\n" << probed.out;
    } else {
        EXPECT_TRUE(got.count("NOVERSION")) << probed.out;
    }
    EXPECT_EQ(got["ICONS"], "1") << probed.out;
    EXPECT_EQ(got["LARGE"].substr(0, 5), "32x32") << probed.out;
    EXPECT_EQ(got["SMALL"].substr(0, 5), "16x16") << probed.out;
    if (b.icon) {
        // Each size comes from its own image, the colour tells which.
        EXPECT_EQ(got["ICON 16"], "16x16 rgb=ff0000") << probed.out;
        EXPECT_EQ(got["ICON 32"], "32x32 rgb=00ff00") << probed.out;
        EXPECT_EQ(got["ICON 48"], "48x48 rgb=0000ff") << probed.out;
        EXPECT_EQ(got["ICON 256"], "256x256 rgb=ffff00") << probed.out;
    } else {
        // The stub's own icon: one 32x32 picture, blue at its centre.
        EXPECT_EQ(got["ICON 32"], "32x32 rgb=2f74d0") << probed.out;
    }
    if (b.manifest) {
        EXPECT_NE(got["MANIFEST"].find(std::string("<requestedExecutionLevel level=\"") + b.manifest + "\""),
                  std::string::npos)
            << probed.out;
        const std::map<std::string, int> levels = {{"asInvoker", 1}, {"highestAvailable", 2},
                                                   {"requireAdministrator", 3}};
        EXPECT_EQ(got["RUNLEVEL"], std::to_string(levels.at(b.manifest)) + " uiaccess=0") << probed.out;
        EXPECT_EQ(got["SUPPORTEDOS"], "5") << probed.out;
        EXPECT_EQ(got["SETTING dpiAware"], "true") << probed.out;
        EXPECT_EQ(got["SETTING dpiAwareness"], "PerMonitorV2") << probed.out;
    } else {
        EXPECT_TRUE(got.count("NOMANIFEST")) << probed.out;
    }

    Outcome r = run(package);
    expect_complete(r);
    EXPECT_EQ(r.setup.files.size(), 3u) << r.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Options, BrandedPackage,
    testing::Values(Branding{"x64_icon", Stub::x64, true, false, nullptr, false},
                    Branding{"x64_version", Stub::x64, false, true, nullptr, false},
                    Branding{"x64_as_invoker", Stub::x64, false, false, "asInvoker", false},
                    Branding{"x64_highest_available", Stub::x64, false, false, "highestAvailable", false},
                    Branding{"x64_require_administrator", Stub::x64, false, false, "requireAdministrator", false},
                    Branding{"x64_all_signed", Stub::x64, true, true, "asInvoker", true},
                    Branding{"x86_icon", Stub::x86, true, false, nullptr, false},
                    Branding{"x86_version", Stub::x86, false, true, nullptr, false},
                    Branding{"x86_as_invoker", Stub::x86, false, false, "asInvoker", false},
                    Branding{"x86_highest_available", Stub::x86, false, false, "highestAvailable", false},
                    Branding{"x86_require_administrator", Stub::x86, false, false, "requireAdministrator", false},
                    Branding{"x86_all_signed", Stub::x86, true, true, "requireAdministrator", true}),
    [](const testing::TestParamInfo<Branding> &i) { return std::string(i.param.name); });

// ============================================== packages deployment tools drive

// An argument quoted as the harness quotes it on the package's command line
// (the system's own rules), which is how a package passes it on.
std::string quoted(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
        } else if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
            out += '"';
            slashes = 0;
            continue;
        } else {
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

struct Deployed {
    const char *name;
    Stub stub;
    std::vector<std::string> options;   // pellor-pack's
    std::string mode;                   // setup.exe's mode.txt
    std::vector<std::string> args;      // the package's own arguments
    std::string tail;                   // setup.exe's command line after its quoted path
    long long exit;                     // the package's status
    const char *program = "setup.exe";  // the name setup.exe is packed under
    bool in_work_dir = false;           // setup.exe's working folder is the work directory
};

void PrintTo(const Deployed &d, std::ostream *os) { *os << d.name; }

class DeployedPackage : public Package, public testing::WithParamInterface<Deployed> {
    void SetUp() override { prepare(GetParam().stub); }
};

// What a deployment tool sees: the program chosen, its arguments (fixed,
// then the package's own as they were given), its exit code passed on,
// the folder it starts in. Without options: setup.exe, no arguments,
// status 1, as always.
TEST_P(DeployedPackage, RunsTheProgramAsChosen) {
    const Deployed &d = GetParam();
    FileList files = setup_files(d.mode);
    files[0].first = d.program;
    fs::path package = pack_folder(files, d.options);
    RunOptions o = options();
    o.args = d.args;
    Outcome r = run(package, o);
    EXPECT_TRUE(r.boxes.empty()) << r.raw;
    EXPECT_EQ(r.exit, d.exit) << r.raw;
    EXPECT_TRUE(pellor_dirs(tmp()).empty()) << "work directory left behind";
    ASSERT_TRUE(r.setup.done) << r.raw;
    const std::string &line = r.setup.cmdline;
    size_t close = line.find('"', 1);
    ASSERT_TRUE(!line.empty() && line[0] == '"' && close != std::string::npos) << line;
    EXPECT_EQ(line.substr(close + 1), d.tail) << line;
    EXPECT_EQ(line.substr(line.rfind('\\', close) + 1, close - line.rfind('\\', close) - 1), d.program) << line;
    std::string module = collapse_backslashes(r.setup.module);
    EXPECT_EQ(module.substr(module.rfind('\\') + 1), d.program);
    std::string workdir = collapse_backslashes(line.substr(1, close - 1));
    workdir.resize(workdir.rfind('\\'));
    if (d.in_work_dir)
        EXPECT_EQ(collapse_backslashes(r.setup.cwd), workdir);
    else
        EXPECT_EQ(collapse_backslashes(r.setup.cwd), collapse_backslashes(win(dir_ / "cwd")));
}

const std::vector<std::string> kAwkward = {"/S", "a b", "say \"hi\"", "back\\\\\"q", "dir\\", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", ""};

std::string passed(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args) out += " " + quoted(a);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DeployedPackage,
    testing::Values(
        Deployed{"without_options", Stub::x64, {}, "exit 3010\n", {"/S", "a b"}, "", 1},
        Deployed{"fixed_arguments", Stub::x64, {"--args", "/S /D=C:\\Program Files\\App"}, "", {"/x"},
                 " /S /D=C:\\Program Files\\App", 1},
        Deployed{"passed_arguments", Stub::x64, {"--pass-args"}, "", kAwkward, passed(kAwkward), 1},
        Deployed{"passed_arguments_none_given", Stub::x64, {"--pass-args"}, "", {}, "", 1},
        Deployed{"fixed_then_passed", Stub::x64, {"--args", "/fixed \"x y\"", "--pass-args"}, "", {"/S"},
                 " /fixed \"x y\" /S", 1},
        Deployed{"exit_code_0", Stub::x64, {"--exit-code"}, "exit 0\n", {}, "", 0},
        Deployed{"exit_code_3010", Stub::x64, {"--exit-code"}, "exit 3010\n", {}, "", 3010},
        Deployed{"exit_code_1641", Stub::x64, {"--exit-code"}, "exit 1641\n", {}, "", 1641},
        Deployed{"exit_code_1603", Stub::x64, {"--exit-code"}, "exit 1603\n", {}, "", 1603},
        Deployed{"exit_code_all_ones", Stub::x64, {"--exit-code"}, "exit -1\n", {}, "", 4294967295},
        Deployed{"in_the_work_directory", Stub::x64, {"--start-in-work-dir"}, "", {}, "", 1, "setup.exe", true},
        Deployed{"another_program", Stub::x64, {"--run", "App.exe", "--exit-code"}, "exit 7\n", {}, "", 7,
                 "App.exe"},
        Deployed{"x86_without_options", Stub::x86, {}, "exit 3010\n", {"/S"}, "", 1},
        Deployed{"x86_everything", Stub::x86,
                 {"--run", "app.exe", "--args", "/fixed", "--pass-args", "--exit-code", "--start-in-work-dir"},
                 "exit 3010\n", {"/S", "a b"}, " /fixed /S \"a b\"", 3010, "app.exe", true}),
    [](const testing::TestParamInfo<Deployed> &i) { return std::string(i.param.name); });

// A stopped run of a package made with --exit-code ends with 1603, which
// every deployment tool reads as a failure; with --no-message-boxes its
// message goes to the event log (Wine prints the entry on its error
// channel) and no box waits for anybody.
struct Stopped {
    const char *name;
    Stub stub;
    std::vector<std::string> options;
    bool invisible_station; // started on a window station nobody sees
    bool box;
    long long exit;
};

void PrintTo(const Stopped &s, std::ostream *os) { *os << s.name; }

class StoppedDeployment : public Package, public testing::WithParamInterface<Stopped> {
    void SetUp() override { prepare(GetParam().stub); }
};

TEST_P(StoppedDeployment, EndsWithItsStatusAndReportsWhereItCan) {
    const Stopped &s = GetParam();
    fs::path package = pack_folder(setup_files(""), s.options);
    // A temporary path whose parent is missing: ERROR_PATH_NOT_FOUND.
    RunOptions o = options();
    o.tmp_win = win(tmp() / "missing" / "temp");
    o.invisible_station = s.invisible_station;
    Outcome r = run(package, o);
    const std::string message = "Failed to create temporary directory " + o.tmp_win + "\\, error=3";
    EXPECT_EQ(r.exit, s.exit) << r.raw;
    EXPECT_FALSE(r.timeout);
    EXPECT_FALSE(r.setup.ran);
    if (s.box) {
        ASSERT_EQ(r.boxes.size(), 1u) << r.raw;
        EXPECT_EQ(r.boxes[0].text, message);
        EXPECT_TRUE(r.events.empty()) << r.raw;
    } else {
        EXPECT_TRUE(r.boxes.empty()) << r.raw;
        ASSERT_EQ(r.events.size(), 1u) << r.raw;
        EXPECT_EQ(r.events[0].type, "error");
        EXPECT_FALSE(r.events[0].truncated);
        EXPECT_EQ(r.events[0].text, message);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, StoppedDeployment,
                         testing::Values(Stopped{"without_options", Stub::x64, {}, false, true, 0},
                                         Stopped{"exit_code", Stub::x64, {"--exit-code"}, false, true, 1603},
                                         Stopped{"no_boxes", Stub::x64, {"--no-message-boxes"}, false, false, 0},
                                         Stopped{"no_boxes_exit_code", Stub::x64,
                                                 {"--no-message-boxes", "--exit-code"}, false, false, 1603},
                                         Stopped{"invisible_station", Stub::x64, {}, true, false, 0},
                                         Stopped{"invisible_station_exit_code", Stub::x64, {"--exit-code"}, true,
                                                 false, 1603},
                                         Stopped{"x86_no_boxes_exit_code", Stub::x86,
                                                 {"--no-message-boxes", "--exit-code"}, false, false, 1603},
                                         Stopped{"x86_invisible_station", Stub::x86, {}, true, false, 0}),
                         [](const testing::TestParamInfo<Stopped> &i) { return std::string(i.param.name); });

// A bootstrapper that hands over to a child and ends: with --wait-all the
// package waits for the child too (it lets go of data.bin after 8 s, past
// the clean-up's five seconds of retries), then cleans up; without it the
// clean-up meets the held file and stops, as a package always did.
class WaitedPackage : public Package, public testing::WithParamInterface<Stub> {
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(WaitedPackage, WaitsForEveryProcessTheProgramStarts) {
    const FileList files = setup_files("hold-for 8000 data.bin\nexit 0\n");
    RunOptions o = options();
    o.timeout_ms += 20000;

    Outcome waited = run(pack_folder(files, {"--wait-all", "--exit-code"}, "waited.exe"), o);
    EXPECT_TRUE(waited.boxes.empty()) << waited.raw;
    EXPECT_EQ(waited.exit, 0) << waited.raw;
    EXPECT_EQ(waited.left, 0) << waited.raw;
    EXPECT_THAT(waited.setup.other, testing::Contains(testing::StartsWith("RELEASED"))) << waited.raw;
    EXPECT_TRUE(pellor_dirs(tmp()).empty()) << "work directory left behind";

    fs::remove(log_path());
    Outcome alone = run(pack_folder(files, {}, "alone.exe"), o);
    ASSERT_EQ(alone.boxes.size(), 1u) << alone.raw;
    EXPECT_EQ(alone.boxes[0].text.rfind("Failed to delete file ", 0), 0u) << alone.boxes[0].text;
    EXPECT_EQ(alone.exit, 0) << alone.raw;
}

INSTANTIATE_TEST_SUITE_P(Stubs, WaitedPackage, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// An .msi as the package's program: the system's msiexec.exe installs it
// with the arguments given at pack time and those the package is started
// with, and the package ends with msiexec's status.
class MsiPackage : public Package, public testing::WithParamInterface<Stub> {
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(MsiPackage, InstallsThroughMsiexecWithTheArgumentsPassedOn) {
    struct row {
        const char *what;
        std::vector<std::string> args; // the package's own
        long long status;
        bool installed;
    };
    const row rows[] = {
        {"installed", {"/qn"}, 0, true},
        {"refused", {"/qn", std::string(kMsiRefuseProperty) + "=1"}, 1603, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        MsiDescription d;
        std::vector<std::pair<std::string, bytes>> files;
        std::string error;
        ASSERT_TRUE(build_msi(d, dir_ / "out", "product.msi", &files, &error)) << error;
        fs::path target = dir_ / "installed" / w.what;
        fs::path package = pack_folder(
            files, {"--run", "product.msi", "--args", "INSTALLDIR=" + win(target) + "\\", "--pass-args", "--exit-code"},
            std::string(w.what) + ".exe");
        fs::remove_all(dir_ / "app");
        RunOptions o = options();
        o.timeout_ms += 60000;
        o.args = w.args;
        Outcome r = run(package, o);
        EXPECT_EQ(r.exit, w.status) << r.raw;
        EXPECT_TRUE(r.boxes.empty()) << r.raw;
        EXPECT_TRUE(pellor_dirs(tmp()).empty()) << "work directory left behind";
        if (w.installed)
            EXPECT_EQ(read_bytes(target / d.file), d.contents);
        else
            EXPECT_FALSE(fs::exists(target)) << "installed although refused";
    }
}

INSTANTIATE_TEST_SUITE_P(Stubs, MsiPackage, testing::Values(Stub::x64, Stub::x86),
                         [](const testing::TestParamInfo<Stub> &i) { return stub_suffix(i.param); });

// On a window station nobody sees, a run that goes well is no different.
TEST_F(Package, RunsToTheEndOnAnInvisibleStation) {
    RunOptions o = options();
    o.invisible_station = true;
    Outcome r = run(pack(cab_stored(setup_files(""))), o);
    expect_complete(r);
    EXPECT_EQ(r.setup.station_flags, 0) << r.raw;
    EXPECT_TRUE(r.events.empty()) << r.raw;
}

} // namespace
