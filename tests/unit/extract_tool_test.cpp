// extract_tool_test.cpp - pellor-extract as a user runs it: cabinets and
// packages, each option, damaged cabinets and failed writes next to what
// cabextract makes of them, names on a terminal, and the messages for
// mistakes.
//
// Packages need a finished stub (PELLOR_STUB_X64 or PELLOR_STUB_X86, as
// for the stub image tests); those cases skip without one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "pellor_version.h"
#include "samples.h"
#include "shapes.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using testfs::read_all;
using testfs::temp_dir;
using testfs::write_file;
typedef std::vector<uint8_t> bytes;

using testfs::tool_result;

// The environment of every run of the tool here. Where the build has the
// sanitizers (make sanitize builds pellor-extract with ASan and UBSan too),
// a report ends the tool with a status no case expects, and
// no_sanitizer_report() catches its text.
const char tool_env[] = "ASAN_OPTIONS=exitcode=86:detect_leaks=1 UBSAN_OPTIONS=exitcode=87:print_stacktrace=1";

void no_sanitizer_report(const std::string &said) {
    if (said.find("Sanitizer") != std::string::npos || said.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "the tool's run has a sanitizer report:\n" << said;
}

tool_result extract(const std::vector<std::string> &args) {
    tool_result r = testfs::run_tool(PELLOR_EXTRACT, args, tool_env);
    no_sanitizer_report(r.out);
    return r;
}

// A run with its streams apart: standard output as `out`, standard error
// as `err`, started in the folder `cwd`; `env` ("NAME=value ...") joins
// tool_env, and the shell runs `shell_first` (such as a ulimit) before.
struct split_result {
    int status = -1;
    std::string out, err;
};

split_result extract_in(const std::string &cwd, const std::vector<std::string> &args, const std::string &env = "",
                        const std::string &shell_first = "") {
    temp_dir t;
    std::string err = t.path + "/stderr";
    std::vector<std::string> a = {"-c", shell_first + "cd \"$0\" && exec \"$@\" 2>" + testfs::shell_quote(err), cwd,
                                  PELLOR_EXTRACT};
    a.insert(a.end(), args.begin(), args.end());
    tool_result r = testfs::run_tool("/bin/sh", a, std::string(tool_env) + (env.empty() ? "" : " " + env));
    bytes e = read_all(err);
    split_result x{r.status, r.out, std::string(e.begin(), e.end())};
    no_sanitizer_report(x.err);
    return x;
}

// Two files in one MSZIP folder; b.txt carries 2024-02-29 13:45:58.
cabw::cabinet two_files() {
    cabw::cabinet cab = cabw::single_folder({{"a.txt", bytes(3000, 'a')}, {"b.txt", bytes(70001, 'b')}},
                                            [](const bytes &d) { return cabw::mszip_folder(d); });
    cab.files[1].date = (uint16_t)((2024 - 1980) << 9 | 2 << 5 | 29);
    cab.files[1].time = (uint16_t)(13 << 11 | 45 << 5 | 29);
    return cab;
}

// Files in the folders folder_of names, each folder's files back to back
// in list order.
cabw::cabinet in_folders(const std::vector<std::pair<std::string, bytes>> &files,
                         const std::vector<uint16_t> &folder_of, cabw::folder (*make)(const bytes &)) {
    std::vector<bytes> data;
    cabw::cabinet cab;
    for (size_t i = 0; i < files.size(); i++) {
        if (data.size() <= folder_of[i]) data.resize(folder_of[i] + 1u);
        bytes &d = data[folder_of[i]];
        cabw::file e;
        e.name = files[i].first;
        e.size = (uint32_t)files[i].second.size();
        e.folder = folder_of[i];
        e.offset = (uint32_t)d.size();
        cab.files.push_back(e);
        d.insert(d.end(), files[i].second.begin(), files[i].second.end());
    }
    for (const bytes &d : data) cab.folders.push_back(make(d));
    return cab;
}

std::string stub_path() {
    for (const char *env : {"PELLOR_STUB_X64", "PELLOR_STUB_X86"}) {
        const char *p = getenv(env);
        if (p && *p) return p;
    }
    return "";
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The names in a folder; none when it is missing.
std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A stored DOS date and time as mktime() reads it, in this process's zone.
time_t mktime_of(uint16_t date, uint16_t time) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(ExtractTool, CabinetIntoAFolderItCreates) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/app.cab", cabw::write(two_files())));
    std::string out = t.path + "/new/nested";
    tool_result r = extract({t.path + "/app.cab", out});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_all(out + "/a.txt"), bytes(3000, 'a'));
    EXPECT_EQ(read_all(out + "/b.txt"), bytes(70001, 'b'));
}

// Files larger than the pieces the tool reads and writes at once (256 KiB),
// beside small ones, in two stored folders of a cabinet that starts 777
// bytes into its file; the list takes turns between the folders, so the
// reads go back and forth. Every byte comes out where it belongs.
TEST(ExtractTool, LargeFilesComeOutWhole) {
    const std::vector<std::pair<std::string, bytes>> files = {
        {"a.bin", lcg_noise(600001, 11)}, {"b.bin", lcg_noise(700000, 12)},
        {"c.bin", lcg_noise(1, 13)},      {"d.bin", lcg_noise(262144, 14)}};
    cabw::cabinet cab = in_folders(files, {0, 1, 0, 1}, [](const bytes &d) { return cabw::stored_folder(d); });
    temp_dir t;
    bytes image(777, 'z');
    bytes body = cabw::write(cab);
    image.insert(image.end(), body.begin(), body.end());
    ASSERT_TRUE(write_file(t.path + "/in.dat", image));
    tool_result r = extract({"--offset", "777", t.path + "/in.dat", t.path + "/out"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto &f : files) EXPECT_TRUE(read_all(t.path + "/out/" + f.first) == f.second) << f.first;
}

TEST(ExtractTool, ListsSizeDateTimeAndNameWithoutExtracting) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/app.cab", cabw::write(two_files())));
    tool_result r = extract({"--list", t.path + "/app.cab"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("        3000  2025-01-01 12:00:00  a.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("       70001  2024-02-29 13:45:58  b.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 files, 73001 bytes"), std::string::npos) << r.out;
    EXPECT_FALSE(is_dir(t.path + "/a.txt"));
    EXPECT_TRUE(read_all(t.path + "/a.txt").empty());
}

// Stored dates are local times of the zone the tool runs in; across a
// daylight-saving change the offset follows the date, a time the change
// skips gets the offset before it and a time it repeats the later one.
TEST(ExtractTool, AppliesStoredDatesAsLocalTime) {
    struct row {
        const char *name;
        int year, month, day, hour, minute, second;
        long long utc; // the modification time expected in Europe/Berlin
    } rows[] = {
        {"winter", 2024, 1, 15, 8, 0, 0, 1705302000},      // 07:00:00Z, +1
        {"summer", 2024, 7, 1, 12, 30, 58, 1719829858},    // 10:30:58Z, +2
        {"skipped", 2024, 3, 31, 2, 30, 0, 1711848600},    // 01:30:00Z, +1 before the change
        {"repeated", 2024, 10, 27, 2, 30, 0, 1729992600},  // 01:30:00Z, +1 after the change
        {"dos-epoch", 1980, 1, 1, 0, 0, 0, 315529200},     // 1979-12-31 23:00:00Z
    };
    std::vector<std::pair<std::string, bytes>> files;
    for (const row &r : rows) files.push_back({r.name, bytes(10, 'x')});
    cabw::cabinet cab = cabw::single_folder(files);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const row &r = rows[i];
        cab.files[i].date = (uint16_t)((r.year - 1980) << 9 | r.month << 5 | r.day);
        cab.files[i].time = (uint16_t)(r.hour << 11 | r.minute << 5 | r.second / 2);
    }
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/dates.cab", cabw::write(cab)));
    tool_result x = testfs::run_tool(PELLOR_EXTRACT, {t.path + "/dates.cab", t.path + "/out"}, "TZ=Europe/Berlin");
    ASSERT_EQ(x.status, 0) << x.out;
    for (const row &r : rows) {
        struct stat st;
        ASSERT_EQ(stat((t.path + "/out/" + r.name).c_str(), &st), 0) << r.name;
        EXPECT_EQ((long long)st.st_mtime, r.utc) << r.name;
    }
}

// Across a change of offset the tool reads a stored time as mktime() (with
// tm_isdst -1) does, called for each file in turn: a skipped time with the
// offset before the change; a repeated time with the offset of the time
// converted before it, since glibc's mktime() starts from there (after a
// winter date the later offset, after a summer date the earlier one).
// Each zone's files: a winter date, the skipped time, the repeated time, a
// summer date, the repeated time again; compared with mktime() called in
// the same order in this process, and with cabextract.
TEST(ExtractTool, DatesAcrossAChangeOfOffsetAsMktime) {
    struct when {
        int year, month, day, hour, minute;
    };
    struct row {
        const char *zone;
        when skipped, repeated;
        long long skipped_utc, repeated_utc; // where known by heart (0: not pinned)
    };
    const row rows[] = {
        // 02:30 skipped: 03:30 EDT; 01:30 repeated, after a winter date: EST.
        {"America/New_York", {2021, 3, 14, 2, 30}, {2021, 11, 7, 1, 30}, 1615707000, 1636266600},
        {"Europe/Berlin", {2021, 3, 28, 2, 30}, {2021, 10, 31, 2, 30}, 1616895000, 1635643800},
        {"Australia/Lord_Howe", {2021, 10, 3, 2, 15}, {2021, 4, 4, 1, 45}, 0, 0}, // changes of half an hour
        {"Europe/Moscow", {2011, 3, 27, 2, 30}, {2014, 10, 26, 1, 30}, 0, 0},     // offsets changed for good
    };
    auto dos = [](const when &w, uint16_t &date, uint16_t &time) {
        date = (uint16_t)((w.year - 1980) << 9 | w.month << 5 | w.day);
        time = (uint16_t)(w.hour << 11 | w.minute << 5);
    };
    const char *old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    for (const row &r : rows) {
        SCOPED_TRACE(r.zone);
        const when winter = {r.skipped.year, 1, 15, 12, 0}, summer = {r.skipped.year, 7, 1, 12, 0};
        const std::vector<std::pair<std::string, when>> files = {
            {"winter", winter}, {"skipped", r.skipped}, {"repeated", r.repeated}, {"summer", summer},
            {"repeated-again", r.repeated}};
        std::vector<std::pair<std::string, bytes>> content;
        for (const auto &f : files) content.push_back({f.first, bytes(10, 'x')});
        cabw::cabinet cab = cabw::single_folder(content);
        for (size_t i = 0; i < files.size(); i++) dos(files[i].second, cab.files[i].date, cab.files[i].time);
        temp_dir t;
        ASSERT_TRUE(write_file(t.path + "/dates.cab", cabw::write(cab)));
        split_result x = extract_in(t.path, {"-q", t.path + "/dates.cab", t.path + "/out"}, std::string("TZ=") + r.zone);
        ASSERT_EQ(x.status, 0) << x.err;

        setenv("TZ", r.zone, 1);
        tzset();
        std::map<std::string, long long> by_mktime;
        for (size_t i = 0; i < files.size(); i++)
            by_mktime[files[i].first] = mktime_of(cab.files[i].date, cab.files[i].time);
        testfs::cabextract_result cx = testfs::cabextract_file(t.path + "/dates.cab");
        if (old_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();

        for (const auto &f : files) {
            SCOPED_TRACE(f.first);
            struct stat st;
            ASSERT_EQ(stat((t.path + "/out/" + f.first).c_str(), &st), 0);
            EXPECT_EQ((long long)st.st_mtime, by_mktime[f.first]);
            auto c = cx.files.find(f.first);
            ASSERT_TRUE(c != cx.files.end()) << cx.log;
            EXPECT_EQ((long long)st.st_mtime, (long long)c->second.mtime);
        }
        if (r.skipped_utc) {
            EXPECT_EQ(by_mktime["skipped"], r.skipped_utc);
            EXPECT_EQ(by_mktime["repeated"], r.repeated_utc);
        }
    }
}

// A package is the stub followed by the cabinet at the stub's SfxSize.
TEST(ExtractTool, OpensAPackageThroughItsStub) {
    std::string stub = stub_path();
    if (stub.empty()) GTEST_SKIP() << "PELLOR_STUB_X64 / PELLOR_STUB_X86 not set";
    temp_dir t;
    bytes pkg = read_all(stub), cab = cabw::write(two_files());
    pkg.insert(pkg.end(), cab.begin(), cab.end());
    ASSERT_TRUE(write_file(t.path + "/app-setup.exe", pkg));
    tool_result r = extract({t.path + "/app-setup.exe", t.path + "/out"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_all(t.path + "/out/b.txt"), bytes(70001, 'b'));

    // --offset still reads a cabinet at any position.
    tool_result o = extract({"--offset", std::to_string(read_all(stub).size()), t.path + "/app-setup.exe",
                             t.path + "/out2"});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(read_all(t.path + "/out2/a.txt"), bytes(3000, 'a'));
}

// Each option, in each spelling, on a sound cabinet: what it prints, what
// it leaves on disk, and its status.
TEST(ExtractTool, EachOption) {
    temp_dir t;
    const bytes a(3000, 'a'), b(5000, 'b'), c(100, 'c');
    cabw::cabinet cab = cabw::single_folder({{"a.txt", a}, {"b.TXT", b}, {"c.dat", c}},
                                            [](const bytes &d) { return cabw::mszip_folder(d); });
    const std::string path = t.path + "/app.cab";
    ASSERT_TRUE(write_file(path, cabw::write(cab)));
    bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());

    struct row {
        const char *what;
        std::vector<std::vector<std::string>> spellings; // the options, each way of writing them
        bool dir;                                        // DIR follows the cabinet
        std::set<std::string> written;                   // files left in DIR, or in the working folder
        std::vector<std::string> out_has;                // standard output holds these
        bool exact;                                      // or is exactly out_is
        std::string out_is;
        int status;
    };
    const std::string version_line = std::string("pellor-extract (Pellor) ") + PELLOR_VERSION + "\n";
    const row rows[] = {
        {"none", {{}}, true, {"a.txt", "b.TXT", "c.dat"}, {"Extracting ", "  a.txt (3000 bytes)\n"}, false, "", 0},
        {"quiet", {{"-q"}, {"--quiet"}}, true, {"a.txt", "b.TXT", "c.dat"}, {}, true, "", 0},
        {"test", {{"-t"}, {"--test"}}, false, {}, {"  a.txt  OK\n", "  c.dat  OK\n", "3 files, 8100 bytes: no errors"},
         false, "", 0},
        {"quiet test", {{"-t", "-q"}, {"-tq"}}, false, {}, {}, true, "", 0},
        {"pipe", {{"-p"}, {"--pipe"}}, false, {}, {}, true, std::string(all.begin(), all.end()), 0},
        {"filter", {{"-F", "*.txt"}, {"--filter", "*.txt"}, {"--filter=*.txt"}, {"-F*.txt"}}, true,
         {"a.txt", "b.TXT"}, {"  b.TXT (5000 bytes)"}, false, "", 0},
        {"two filters", {{"-F", "a*", "-F", "*.dat"}}, true, {"a.txt", "c.dat"}, {}, false, "", 0},
        {"filter, pipe", {{"-p", "-F", "c.*"}}, false, {}, {}, true, std::string(c.begin(), c.end()), 0},
        {"list", {{"-l"}, {"--list"}}, false, {}, {"        5000  2025-01-01 12:00:00  b.TXT\n", "3 files, 8100 bytes"},
         false, "", 0},
        {"offset", {{"--offset", "0"}, {"--offset=0"}}, true, {"a.txt", "b.TXT", "c.dat"}, {}, false, "", 0},
        {"version", {{"--version"}}, false, {}, {}, true, version_line, 0},
        {"help", {{"-h"}, {"--help"}}, false, {}, {"usage: pellor-extract", "--test", "--pipe", "--filter", "exit status"},
         false, "", 0},
        {"two modes", {{"-t", "-p"}, {"-l", "-t"}}, false, {}, {}, true, "", 2},
        {"DIR with a mode", {{"-t"}}, true, {}, {}, true, "", 2},
    };
    const std::map<std::string, bytes> data = {{"a.txt", a}, {"b.TXT", b}, {"c.dat", c}};
    for (const row &r : rows) {
        for (const auto &spelling : r.spellings) {
            std::string shown = r.what;
            for (const std::string &s : spelling) shown += " " + s;
            SCOPED_TRACE(shown);
            temp_dir work;
            std::vector<std::string> args = spelling;
            args.push_back(path);
            if (r.dir) args.push_back(work.path + "/out");
            split_result x = extract_in(work.path, args);
            EXPECT_EQ(x.status, r.status) << x.err;
            if (r.status == 0) {
                EXPECT_EQ(x.err, "");
            }
            std::set<std::string> left = listing(r.dir ? work.path + "/out" : work.path);
            EXPECT_EQ(left, r.written);
            for (const std::string &n : left) {
                if (r.dir) {
                    EXPECT_TRUE(read_all(work.path + "/out/" + n) == data.at(n)) << n;
                }
            }
            for (const std::string &s : r.out_has) EXPECT_NE(x.out.find(s), std::string::npos) << s << "\n" << x.out;
            if (r.exact) {
                EXPECT_TRUE(x.out == r.out_is) << x.out.size() << " bytes: " << x.out.substr(0, 200);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Legal shapes: files over the same bytes, sets
// ---------------------------------------------------------------------------

// What cabextract prints for a run: its standard output alone.
std::string cabextract_out(const std::vector<std::string> &args) {
    std::string cmd = "cabextract";
    for (const std::string &a : args) cmd += " " + testfs::shell_quote(a);
    std::string out;
    if (FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Every shape a legal cabinet may take in which several of the tool's
// outputs are open at once (a file at another's offset, names over the
// same bytes, ranges inside ranges, a list out of order), and sets that
// end on a folder boundary or carry a file through three cabinets. Each
// is extracted as cabextract extracts it: the same names, bytes and
// dates; -t passes the files cabextract passes; -p writes every file
// whole in stored order (by folder, then place, then list order), where
// cabextract -p writes list order; -l lists every file of the set.
// cabextract leaves out one file here (see shapes.h); it is checked
// against the shape alone.
TEST(ExtractTool, LegalShapesComeOutAsFromCabextract) {
    for (const shapes::shape &s : shapes::legal_shapes()) {
        SCOPED_TRACE(s.name);
        temp_dir t;
        for (size_t i = 0; i < s.cabinets.size(); i++)
            ASSERT_TRUE(write_file(t.path + "/" + s.names[i], cabw::write(s.cabinets[i])));
        const std::string cab = t.path + "/" + s.names[0];
        auto by_cabextract = [&](const std::string &name) {
            return std::find(s.cabextract_leaves_out.begin(), s.cabextract_leaves_out.end(), name) ==
                   s.cabextract_leaves_out.end();
        };
        std::set<std::string> names, cx_names;
        std::string stored, listed;
        for (const shapes::expected_file &f : s.files) {
            names.insert(f.name);
            if (by_cabextract(f.name)) listed.append(f.data.begin(), f.data.end());
        }
        for (const std::string &n : s.stored_order)
            for (const shapes::expected_file &f : s.files)
                if (f.name == n) stored.append(f.data.begin(), f.data.end());

        testfs::cabextract_result cx = testfs::cabextract_file(cab);
        EXPECT_TRUE(cx.ok) << cx.log;
        for (const auto &f : cx.files) cx_names.insert(f.first);
        split_result x = extract_in(t.path, {"-q", cab, t.path + "/out"});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(listing(t.path + "/out"), names);
        for (const shapes::expected_file &f : s.files) {
            SCOPED_TRACE(f.name);
            EXPECT_TRUE(read_all(t.path + "/out/" + f.name) == f.data);
            struct stat st;
            if (stat((t.path + "/out/" + f.name).c_str(), &st) != 0) continue;
            EXPECT_EQ(st.st_mtime, mktime_of(f.date, f.time));
            if (!by_cabextract(f.name)) {
                EXPECT_EQ(cx_names.count(f.name), 0u);
                continue;
            }
            EXPECT_TRUE(cx.file(f.name) == f.data);
            auto c = cx.files.find(f.name);
            if (c != cx.files.end()) {
                EXPECT_EQ(st.st_mtime, c->second.mtime);
            }
        }

        split_result tst = extract_in(t.path, {"-t", cab});
        EXPECT_EQ(tst.status, 0) << tst.err;
        std::string cx_test = cabextract_out({"-t", cab});
        for (const shapes::expected_file &f : s.files) {
            EXPECT_NE(tst.out.find("  " + f.name + "  OK\n"), std::string::npos) << f.name << "\n" << tst.out;
            if (by_cabextract(f.name)) {
                EXPECT_NE(cx_test.find("  " + f.name + "  OK "), std::string::npos) << f.name << "\n" << cx_test;
            }
        }

        split_result pipe = extract_in(t.path, {"-p", cab});
        EXPECT_EQ(pipe.status, 0) << pipe.err;
        EXPECT_TRUE(pipe.out == stored) << pipe.out.size() << " bytes, " << stored.size() << " expected";
        EXPECT_TRUE(cabextract_out({"-p", cab}) == listed);

        split_result list = extract_in(t.path, {"-l", cab});
        EXPECT_EQ(list.status, 0) << list.err;
        size_t total = 0;
        for (const shapes::expected_file &f : s.files) {
            EXPECT_NE(list.out.find("  " + f.name + "\n"), std::string::npos) << f.name << "\n" << list.out;
            total += f.data.size();
        }
        EXPECT_NE(list.out.find(std::to_string(s.files.size()) + " files, " + std::to_string(total) + " bytes"),
                  std::string::npos)
            << list.out;
    }
}

// A set of two cabinets: p.txt in a.cab's folder; when `runs_on`, x.txt
// starts in a second folder of a.cab and goes on in the next cabinet, which
// a.cab names `next`; r.txt in a folder of the next cabinet's own.
std::vector<cabw::cabinet> two_cabinets(const std::string &next, bool runs_on) {
    std::vector<cabw::cabinet> set(2);
    set[0].folders = {cabw::stored_folder(bytes(10, 'p'))};
    set[0].files = {cabw::file{"p.txt", 10, 0, 0}};
    if (runs_on) {
        set[0].folders.push_back(cabw::stored_folder(bytes(600, 'x')));
        set[0].files.push_back(cabw::file{"x.txt", 1000, 0, cabw::continued_to_next});
        set[1].folders = {cabw::stored_folder(bytes(400, 'X'))};
        set[1].files = {cabw::file{"x.txt", 1000, 0, cabw::continued_from_prev}};
    }
    set[1].folders.push_back(cabw::stored_folder(bytes(20, 'r')));
    set[1].files.push_back(cabw::file{"r.txt", 20, 0, (uint16_t)(set[1].folders.size() - 1)});
    cabw::chain(set, {"a.cab", next});
    return set;
}

// Finding the next cabinet of a set: under its stored name, else under the
// one name beside it equal but for ASCII case (as Windows and cabextract
// find it). A next cabinet that is missing, refused (a name with a folder
// part) or ambiguous is named as stored, the files that led into it are
// removed with that cause, and the status says the files from there on
// were not extracted; listing says the same, for a set that ends on a
// folder boundary too.
TEST(ExtractTool, TheNextCabinetOfASet) {
    struct row {
        const char *what;
        std::string stored_next;              // the name a.cab gives
        std::vector<std::string> on_disk;     // the names the next cabinet is written under
        bool runs_on;
        std::set<std::string> whole;
        std::vector<std::string> says;        // on standard error
    };
    const std::string gone = "; the files from there on were not extracted";
    const row rows[] = {
        {"found as stored", "set-b.cab", {"set-b.cab"}, true, {"p.txt", "x.txt", "r.txt"}, {}},
        {"found in another case", "SET-B.CAB", {"set-b.cab"}, true, {"p.txt", "x.txt", "r.txt"}, {}},
        {"missing, on a folder boundary", "set-b.cab", {}, false, {"p.txt"},
         {"the set goes on in \"set-b.cab\", named by ", "a.cab, which cannot be opened: No such file or directory" + gone}},
        {"missing, data runs on", "set-b.cab", {}, true, {"p.txt"},
         {"x.txt: its data goes on in \"set-b.cab\", which cannot be opened: No such file or directory; removed",
          "the set goes on in \"set-b.cab\""}},
        {"refused", "../set-b.cab", {"../set-b.cab", "set-b.cab"}, true, {"p.txt"},
         {"x.txt: its data goes on in \"../set-b.cab\", a name that is not a plain file name (refused); removed",
          "the set goes on in \"../set-b.cab\", named by "}},
        {"two names but for case", "SET-B.CAB", {"set-b.cab", "Set-B.cab"}, true, {"p.txt"},
         {"x.txt: its data goes on in \"SET-B.CAB\", which is missing, and more than one name beside it differs "
          "from it only in case"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir t;
        ASSERT_EQ(mkdir((t.path + "/in").c_str(), 0755), 0);
        std::vector<cabw::cabinet> set = two_cabinets(r.stored_next, r.runs_on);
        ASSERT_TRUE(write_file(t.path + "/in/a.cab", cabw::write(set[0])));
        for (const std::string &n : r.on_disk) ASSERT_TRUE(write_file(t.path + "/in/" + n, cabw::write(set[1])));
        const std::string cab = t.path + "/in/a.cab";
        const bool complete = r.says.empty();

        split_result x = extract_in(t.path, {"-q", cab, t.path + "/out"});
        EXPECT_EQ(x.status, complete ? 0 : 1) << x.err;
        EXPECT_EQ(listing(t.path + "/out"), r.whole) << x.err;
        for (const std::string &n : r.whole) {
            EXPECT_EQ(read_all(t.path + "/out/" + n).size(), n == "x.txt" ? 1000u : n == "r.txt" ? 20u : 10u) << n;
        }
        for (const std::string &s : r.says) EXPECT_NE(x.err.find(s), std::string::npos) << s << "\n" << x.err;
        if (complete) {
            testfs::cabextract_result cx = testfs::cabextract_file(cab);
            EXPECT_EQ(cx.file("r.txt"), bytes(20, 'r')) << cx.log;
        }

        split_result l = extract_in(t.path, {"-l", cab});
        EXPECT_EQ(l.status, complete ? 0 : 1) << l.err;
        EXPECT_EQ(l.out.find("r.txt") != std::string::npos, complete) << l.out;
        if (!complete) {
            EXPECT_NE(l.err.find("the files from there on were not listed"), std::string::npos) << l.err;
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged cabinets
// ---------------------------------------------------------------------------

// Four files back to back in MSZIP blocks of 32 KiB: a.txt 0-40000, b.txt
// 40000-140000, c.txt 140000-190000, d.txt 190000-210000. Block 3 (bytes
// 98304-131072) lies 58304 bytes into b.txt.
const std::vector<std::pair<std::string, bytes>> &four_files() {
    static const std::vector<std::pair<std::string, bytes>> files = {
        {"a.txt", lcg_noise(40000, 1)}, {"b.txt", lcg_noise(100000, 2)},
        {"c.txt", lcg_noise(50000, 3)}, {"d.txt", lcg_noise(20000, 4)}};
    return files;
}

const bytes &data_of(const std::string &name) {
    for (const auto &f : four_files())
        if (f.first == name) return f.second;
    static const bytes none;
    return none;
}

cabw::cabinet four_in_one_folder() {
    return cabw::single_folder(four_files(), [](const bytes &d) { return cabw::mszip_folder(d); });
}

// a.txt and b.txt in folder 0, c.txt and d.txt in folder 1.
cabw::cabinet four_in_two_folders() {
    return in_folders(four_files(), {0, 0, 1, 1}, [](const bytes &d) { return cabw::mszip_folder(d); });
}

// The cabinet cut inside the payload of folder 0's block 3.
bytes cut_in_block_3(const cabw::cabinet &cab) {
    bytes b = cabw::write(cab);
    const bytes &payload = cab.folders[0].blocks[3].data;
    auto at = std::search(b.begin(), b.end(), payload.begin(), payload.begin() + 64);
    b.resize((size_t)(at - b.begin()) + 100);
    return b;
}

// Damage in each form, in a single cabinet. Each file's data up to the
// damage reaches standard output with -p; the files delivered whole are
// extracted, each other one is named and leaves nothing, every other folder
// is still extracted, and the status is 1 for extraction, testing and
// piping alike. Where cabextract reads the cabinet, it extracts whole
// exactly the same files.
TEST(ExtractTool, DamagedDataIsNamedAndTheRestExtracted) {
    struct delivered {
        std::string name;
        size_t bytes; // of its data before the damage stops it
    };
    struct row {
        const char *what;
        bytes cab;
        std::vector<delivered> files; // in stored order (folder, offset), the order -p writes them in
        std::vector<std::string> says;
        bool cabextract_reads_it;
    };
    cabw::cabinet checksum = four_in_one_folder();
    checksum.folders[0].blocks[3].checksum_xor = 1;
    cabw::cabinet reversed = checksum;
    std::reverse(reversed.files.begin(), reversed.files.end());
    cabw::cabinet undecodable = four_in_one_folder();
    undecodable.folders[0].blocks[3].data.assign(undecodable.folders[0].blocks[3].data.size(), 0xa5);
    cabw::cabinet two_folders = four_in_two_folders();
    two_folders.folders[0].blocks[3].checksum_xor = 1;

    const std::vector<delivered> b_fails = {{"a.txt", 40000}, {"b.txt", 58304}, {"c.txt", 0}, {"d.txt", 0}};
    const row rows[] = {
        {"a block fails its checksum", cabw::write(checksum), b_fails,
         {"b.txt: damaged data from byte 58304 of 100000: the data block holding it fails its checksum",
          "c.txt: damaged data at or before its start", "3 of 4 files could not be extracted"},
         true},
        {"the same, files listed backwards", cabw::write(reversed), b_fails,
         {"b.txt: damaged data from byte 58304 of 100000", "3 of 4 files"}, true},
        {"a block does not decode", cabw::write(undecodable), b_fails,
         {"b.txt: damaged data from byte 58304 of 100000: the data block holding it does not decode"}, true},
        {"damage in the first of two folders", cabw::write(two_folders),
         {{"a.txt", 40000}, {"b.txt", 58304}, {"c.txt", 50000}, {"d.txt", 20000}},
         {"b.txt: damaged data from byte 58304", "1 of 4 files"}, true},
        // cabextract refuses the whole cabinet ("no valid cabinets found").
        {"the cabinet cut short in a block", cut_in_block_3(four_in_one_folder()), b_fails,
         {"is cut short: its cabinet's header gives", "b.txt: damaged data from byte 58304"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir t;
        const std::string cab = t.path + "/d.cab";
        ASSERT_TRUE(write_file(cab, r.cab));
        std::set<std::string> whole;
        bytes piped;
        for (const delivered &d : r.files) {
            const bytes &data = data_of(d.name);
            if (d.bytes == data.size()) whole.insert(d.name);
            piped.insert(piped.end(), data.begin(), data.begin() + d.bytes);
        }

        split_result x = extract_in(t.path, {cab, t.path + "/out"});
        EXPECT_EQ(x.status, 1) << x.err;
        EXPECT_EQ(listing(t.path + "/out"), whole) << x.err;
        for (const std::string &n : whole) EXPECT_TRUE(read_all(t.path + "/out/" + n) == data_of(n)) << n;
        for (const std::string &s : r.says) EXPECT_NE(x.err.find(s), std::string::npos) << s << "\n" << x.err;
        for (const delivered &d : r.files) {
            if (!whole.count(d.name)) {
                EXPECT_NE(x.err.find(d.name + ": "), std::string::npos) << d.name << " is not named\n" << x.err;
            }
        }

        if (r.cabextract_reads_it) {
            testfs::cabextract_result cx = testfs::cabextract_file(cab);
            EXPECT_FALSE(cx.ok);
            std::set<std::string> cx_whole;
            for (const auto &f : cx.files)
                if (f.second.data == data_of(f.first)) cx_whole.insert(f.first);
            EXPECT_EQ(cx_whole, whole) << cx.log;
        }

        temp_dir work;
        split_result tst = extract_in(work.path, {"-t", cab});
        EXPECT_EQ(tst.status, 1);
        EXPECT_TRUE(listing(work.path).empty());
        for (const delivered &d : r.files)
            EXPECT_EQ(tst.out.find("  " + d.name + "  OK\n") != std::string::npos, whole.count(d.name) == 1) << d.name;

        split_result pipe = extract_in(work.path, {"-p", cab});
        EXPECT_EQ(pipe.status, 1);
        EXPECT_TRUE(pipe.out == std::string(piped.begin(), piped.end())) << pipe.out.size() << " bytes";
        EXPECT_TRUE(listing(work.path).empty());
    }
}

// The damaged samples of the public corpus: every one ends with status 1,
// and what is extracted is whole. Where the damage lies in a file's data,
// the same files come out whole as from cabextract; an entry that cannot
// be extracted (a folder that does not exist, an unknown method) is named
// and the list goes on past it, as cabextract goes on; a list cut short
// ends the cabinet.
TEST(ExtractTool, DamagedSamples) {
    struct row {
        const char *sample;
        std::set<std::string> whole; // what we extract
        const char *says;
        bool as_cabextract;
    };
    const row rows[] = {
        {"partial_nodata.cab", {}, "hello.c: damaged data at or before its start", true},
        {"partial_shortfile2.cab", {}, "the file list cannot be read on after \"hello.c\"", true},
        // cabextract refuses the whole cabinet ("no valid cabinets found").
        {"bad_folderindex.cab", {"hello.c"}, "welcome.c: its entry names a folder the cabinet does not have", false},
        {"cve-2015-4471-lzx-under-read.cab", {}, "is cut short", true},
        {"cve-2014-9732-folders-segfault.cab", {"1", "3"},
         "2: its folder uses a compression method or window size that does not exist", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sample);
        std::string path = samples::path(r.sample);
        if (path.empty()) GTEST_SKIP() << samples::missing(r.sample);
        temp_dir t;
        split_result x = extract_in(t.path, {path, t.path + "/out"});
        EXPECT_EQ(x.status, 1);
        EXPECT_EQ(listing(t.path + "/out"), r.whole) << x.err;
        EXPECT_NE(x.err.find(r.says), std::string::npos) << x.err;
        if (r.as_cabextract) {
            testfs::cabextract_result cx = testfs::cabextract_file(path);
            EXPECT_FALSE(cx.ok);
            std::set<std::string> cx_whole;
            for (const auto &f : cx.files)
                if (!f.second.data.empty()) cx_whole.insert(f.first);
            EXPECT_EQ(cx_whole, r.whole) << cx.log;
        }
    }
}

// A cabinet set whose second cabinet holds a damaged folder: the file that
// led into it is decoded again (and written nowhere) so that the second
// cabinet's list is read again, and the files after the damaged folder are
// still extracted. A file -F leaves out leads into it the same way.
TEST(ExtractTool, DamagedFolderInTheSecondCabinetOfASet) {
    auto stored = [](const std::string &s) {
        cabw::block b;
        b.data.assign(s.begin(), s.end());
        b.uncomp = (uint16_t)s.size();
        return b;
    };
    std::vector<cabw::cabinet> set(2);
    set[0].folders.resize(1);
    set[0].folders[0].blocks = {stored("xxxx")};
    set[0].files = {cabw::file{"x", 8, 0, cabw::continued_to_next}};
    set[1].folders.resize(3);
    set[1].folders[0].blocks = {stored("XXXXzzz")};
    set[1].folders[1].blocks = {stored("wwww")};
    set[1].folders[1].blocks[0].checksum_xor = 1;
    set[1].folders[2].blocks = {stored("vvvvv")};
    // (name, size, offset in the folder, folder)
    set[1].files = {cabw::file{"x", 8, 0, cabw::continued_from_prev}, cabw::file{"z", 3, 8, 0},
                    cabw::file{"w", 4, 0, 1}, cabw::file{"v", 5, 0, 2}};
    cabw::chain(set, {"a.cab", "b.cab"});
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/a.cab", cabw::write(set[0])));
    ASSERT_TRUE(write_file(t.path + "/b.cab", cabw::write(set[1])));
    split_result x = extract_in(t.path, {t.path + "/a.cab", t.path + "/out"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(listing(t.path + "/out"), (std::set<std::string>{"v", "x", "z"})) << x.err;
    EXPECT_EQ(read_all(t.path + "/out/x"), bytes({'x', 'x', 'x', 'x', 'X', 'X', 'X', 'X'}));
    EXPECT_EQ(read_all(t.path + "/out/v"), bytes(5, 'v'));
    EXPECT_NE(x.err.find("w: damaged data at or before its start"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("1 of 4 files"), std::string::npos) << x.err;

    testfs::cabextract_result cx = testfs::cabextract_file(t.path + "/a.cab");
    EXPECT_EQ(cx.file("v"), bytes(5, 'v')) << cx.log;
    EXPECT_EQ(cx.file("w"), bytes()) << cx.log;

    // -F v: x, left out, is still decoded (into nothing) to reach b.cab.
    split_result v = extract_in(t.path, {"-F", "v", t.path + "/a.cab", t.path + "/out-v"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(listing(t.path + "/out-v"), std::set<std::string>{"v"});

    // Started on the second cabinet, x begins in the first: named, and
    // status 1, as cabextract ends.
    split_result second = extract_in(t.path, {t.path + "/b.cab", t.path + "/out2"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("x: not extracted: it starts in \"a.cab\""), std::string::npos) << second.err;
}

// A damaged folder is decoded once: the files behind the damage are each
// named with it, and the folders after it are still extracted. A hundred
// files behind the damage of a 1.3 MB folder, alone and with a folder
// after it that runs on into a second cabinet.
TEST(ExtractTool, FilesBehindTheDamageAreNamedAndTheNextFolderExtracted) {
    bytes data = lcg_noise(40 * 32768, 5);
    cabw::cabinet cab;
    cab.folders = {cabw::stored_folder(data)};
    cab.folders[0].blocks[38].checksum_xor = 1;
    cabw::file head;
    head.name = "head";
    head.size = 1000;
    cab.files.push_back(head);
    for (int i = 0; i < 100; i++) {
        cabw::file f;
        f.name = "f" + std::to_string(i);
        f.size = 100;
        f.offset = 39 * 32768 + 100 * i;
        cab.files.push_back(f);
    }
    struct row {
        const char *what;
        bool set;
        std::set<std::string> whole;
    };
    const row rows[] = {
        {"single cabinet", false, {"head"}},
        {"cabinet set", true, {"head", "x"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir t;
        std::vector<cabw::cabinet> set = {cab};
        if (r.set) {
            // A second folder runs on into b.cab.
            set.resize(2);
            set[0].folders.push_back(cabw::stored_folder(bytes(10, 'x')));
            cabw::file x;
            x.name = "x";
            x.size = 20;
            x.folder = cabw::continued_to_next;
            set[0].files.push_back(x);
            set[1].folders = {cabw::stored_folder(bytes(10, 'X'))};
            x.folder = cabw::continued_from_prev;
            set[1].files = {x};
            cabw::chain(set, {"a.cab", "b.cab"});
            ASSERT_TRUE(write_file(t.path + "/b.cab", cabw::write(set[1])));
        }
        ASSERT_TRUE(write_file(t.path + "/a.cab", cabw::write(set[0])));
        split_result x = extract_in(t.path, {"-q", t.path + "/a.cab", t.path + "/out"});
        EXPECT_EQ(x.status, 1);
        EXPECT_EQ(listing(t.path + "/out"), r.whole);
        EXPECT_TRUE(read_all(t.path + "/out/head") == bytes(data.begin(), data.begin() + 1000));
        if (r.set) {
            EXPECT_EQ(read_all(t.path + "/out/x"), (bytes{'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'X', 'X',
                                                         'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}));
        }
        for (int i = 0; i < 100; i++) {
            std::string says = "f" + std::to_string(i) + ": damaged data at or before its start";
            EXPECT_NE(x.err.find(says), std::string::npos) << says;
            EXPECT_EQ(x.err.find(says), x.err.rfind(says)) << says << " named twice";
        }
        EXPECT_NE(x.err.find("100 of " + std::to_string(r.whole.size() + 100) + " files could not be extracted"),
                  std::string::npos)
            << x.err.substr(0, 2000);
    }
}

// Many outputs open at once. Thousands of names over one range are each
// extracted whole (the write buffers go to the first of them, up to their
// budget; the others write straight through) and tested. Under a limit of
// open files below their number, those past it are named with the
// system's error and the others, and the file after them, still come out
// whole. -p holds the later names of a range larger than its memory bound
// in a temporary file under TMPDIR, unlinked at once, and says so when it
// cannot make one.
TEST(ExtractTool, ManyOutputsAtOnce) {
    temp_dir t;
    const bytes range = lcg_noise(40000, 21), tail(300, 't');
    cabw::cabinet many;
    bytes all = range;
    all.insert(all.end(), tail.begin(), tail.end());
    many.folders = {cabw::stored_folder(all)};
    std::vector<std::string> names;
    for (int i = 0; i < 2000; i++) {
        char n[16];
        snprintf(n, sizeof n, "n%04d", i);
        names.push_back(n);
        many.files.push_back(cabw::file{n, (uint32_t)range.size(), 0, 0});
    }
    many.files.push_back(cabw::file{"tail", (uint32_t)tail.size(), (uint32_t)range.size(), 0});
    const std::string cab = t.path + "/many.cab";
    ASSERT_TRUE(write_file(cab, cabw::write(many)));

    struct row {
        const char *what;
        const char *shell_first;
        bool all_whole;
    };
    const row rows[] = {
        {"as the system allows", "", true},
        {"under a limit of 200 open files", "ulimit -n 200 && ", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = t.path + "/out";
        testfs::remove_tree(out);
        split_result x = extract_in(t.path, {"-q", cab, out}, "", r.shell_first);
        EXPECT_EQ(x.status, r.all_whole ? 0 : 1) << x.err.substr(0, 1000);
        EXPECT_EQ(read_all(out + "/tail"), tail);
        size_t refused = 0;
        for (const std::string &n : names) {
            if (exists(out + "/" + n)) {
                EXPECT_TRUE(read_all(out + "/" + n) == range) << n;
                continue;
            }
            refused++;
            EXPECT_NE(x.err.find("cannot create " + out + "/" + n + ": " + strerror(EMFILE)), std::string::npos) << n;
        }
        EXPECT_EQ(refused == 0, r.all_whole);
    }
    split_result tst = extract_in(t.path, {"-t", "-q", cab});
    EXPECT_EQ(tst.status, 0) << tst.err.substr(0, 1000);

    // Two names over 20 MiB, past -p's 16 MiB in memory.
    bytes big(20u << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 7 + (i >> 12));
    cabw::cabinet two =
        cabw::single_folder({{"a", big}}, [](const bytes &d) { return cabw::mszip_folder(d, 1); });
    two.files.push_back(cabw::file{"b", (uint32_t)big.size(), 0, 0});
    ASSERT_TRUE(write_file(t.path + "/two.cab", cabw::write(two)));
    ASSERT_EQ(mkdir((t.path + "/tmp").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(t.path + "/not-a-folder", bytes(1, 'n')));
    std::string both(big.begin(), big.end());
    both += both;

    split_result p = extract_in(t.path, {"-p", t.path + "/two.cab"}, "TMPDIR=" + t.path + "/tmp");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == both) << p.out.size() << " bytes";
    EXPECT_TRUE(listing(t.path + "/tmp").empty());

    split_result q = extract_in(t.path, {"-p", t.path + "/two.cab"}, "TMPDIR=" + t.path + "/not-a-folder");
    EXPECT_EQ(q.status, 1);
    EXPECT_TRUE(q.out.compare(0, big.size(), both, 0, big.size()) == 0);
    EXPECT_NE(q.err.find(std::string("b: not written: it could not be held for its turn: ") + strerror(ENOTDIR)),
              std::string::npos)
        << q.err;
}

// A refused name or an existing file stops the extraction while other
// files are open over the same bytes: each of those is removed and named,
// and the library's handles are never taken for cabinets (the fault this
// guards against closed an output as a cabinet handle).
TEST(ExtractTool, StoppedWhileFilesAreOpen) {
    struct row {
        const char *what;
        const char *second; // listed at the offset of a.txt and b.txt, after them
        const char *says;
    };
    const row rows[] = {
        {"a refused name", "sub\\c.txt", "refusing stored name \"sub\\c.txt\": it holds a directory part"},
        {"an existing file", "c.txt", "c.txt already exists; extract into an empty folder"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir t;
        cabw::cabinet cab;
        cab.folders = {cabw::mszip_folder(lcg_noise(70000, 3))};
        cab.files = {cabw::file{"a.txt", 70000, 0, 0}, cabw::file{"b.txt", 50000, 0, 0},
                     cabw::file{r.second, 10, 0, 0}};
        ASSERT_TRUE(write_file(t.path + "/s.cab", cabw::write(cab)));
        ASSERT_EQ(mkdir((t.path + "/out").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(t.path + "/out/c.txt", bytes(3, 'c')));
        split_result x = extract_in(t.path, {"-q", t.path + "/s.cab", t.path + "/out"});
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find(r.says), std::string::npos) << x.err;
        for (const char *n : {"a.txt", "b.txt"}) {
            EXPECT_NE(x.err.find(std::string(n) + ": not extracted: the extraction ended before its end; removed"),
                      std::string::npos)
                << n << "\n" << x.err;
        }
        EXPECT_EQ(listing(t.path + "/out"), std::set<std::string>{"c.txt"});
        EXPECT_EQ(read_all(t.path + "/out/c.txt"), bytes(3, 'c'));
    }
}

// A file the system refuses to hold whole (here over a file-size limit of
// 60,000 bytes) is removed and named with the system's error text; the
// files after it are still extracted.
TEST(ExtractTool, AFailedWriteRemovesTheFileAndGoesOn) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/f.cab", cabw::write(four_in_one_folder())));
    const std::string log = t.path + "/log", out = t.path + "/out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {60000, 60000};
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(PELLOR_EXTRACT, PELLOR_EXTRACT, (t.path + "/f.cab").c_str(), out.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bytes text = read_all(log);
    std::string said(text.begin(), text.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_EQ(listing(out), (std::set<std::string>{"a.txt", "c.txt", "d.txt"})) << said;
    EXPECT_TRUE(read_all(out + "/d.txt") == data_of("d.txt"));
    EXPECT_NE(said.find("b.txt: cannot write: " + std::string(strerror(EFBIG)) + "; removed"), std::string::npos)
        << said;
}

// Interrupted while files are half written (here three names over the
// same bytes, while the library waits to open the next cabinet of the set,
// a FIFO nobody writes), the tool removes every one of them before it dies
// of the signal; a file finished before stays.
TEST(ExtractTool, InterruptedExtractionLeavesNoPartialFile) {
    temp_dir t;
    std::vector<cabw::cabinet> set(2);
    set[0].folders = {cabw::stored_folder(bytes(10, 'd')), cabw::stored_folder(bytes(1000, 'x'))};
    set[0].files = {cabw::file{"done", 10, 0, 0}};
    for (const char *n : {"x", "y", "z"}) set[0].files.push_back(cabw::file{n, 2000, 0, cabw::continued_to_next});
    cabw::chain(set, {"a.cab", "b.cab"});
    ASSERT_TRUE(write_file(t.path + "/a.cab", cabw::write(set[0])));
    ASSERT_EQ(mkfifo((t.path + "/b.cab").c_str(), 0600), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string out = t.path + "/out" + std::to_string(sig);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(PELLOR_EXTRACT, PELLOR_EXTRACT, (t.path + "/a.cab").c_str(), out.c_str(), (char *)nullptr);
            _exit(127);
        }
        // The first 1000 bytes of each are written before the tool blocks
        // on b.cab.
        for (int i = 0; i < 500 && read_all(out + "/z").size() < 1000; i++) usleep(10000);
        for (const char *n : {"x", "y", "z"}) EXPECT_EQ(read_all(out + "/" + n).size(), 1000u) << n;
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(listing(out), std::set<std::string>{"done"});
    }
}

// Names reach the terminal with control characters escaped: \xHH for C0
// and DEL, \u00HH for C1, \xHH for a byte that is not UTF-8; everything
// else as stored.
TEST(ExtractTool, ListEscapesControlCharacters) {
    struct row {
        std::string stored;
        bool utf8; // the name carries the UTF-8 attribute
        std::string shown;
    };
    const row rows[] = {
        {"a\x1b[31mred", false, "a\\x1b[31mred"},
        {"tab\there", false, "tab\\x09here"},
        {"del\x7f", false, "del\\x7f"},
        {"nel\xc2\x85", true, "nel\\u0085"},
        {"csi\xc2\x9b", true, "csi\\u009b"},
        {"cp1252-undefined\x81", false, "cp1252-undefined\\u0081"},
        {"cp1252-ellipsis\x85", false, "cp1252-ellipsis\xe2\x80\xa6"},
        {"raw\x9b", true, "raw\\x9b"},
        {"caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},
        {"back\\slash", false, "back\\slash"},
    };
    cabw::cabinet cab;
    cab.folders = {cabw::stored_folder(bytes(1, 'x'))};
    for (const row &r : rows) {
        cabw::file f;
        f.name = r.stored;
        f.size = 1;
        if (r.utf8) f.attribs |= 0x80;
        cab.files.push_back(f);
    }
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/n.cab", cabw::write(cab)));
    split_result x = extract_in(t.path, {"-l", t.path + "/n.cab"});
    EXPECT_EQ(x.status, 0) << x.err;
    for (const row &r : rows) EXPECT_NE(x.out.find("  " + r.shown + "\n"), std::string::npos) << r.shown << "\n" << x.out;
    for (char c = 1; c < 0x20; c++) {
        if (c != '\n') {
            EXPECT_EQ(x.out.find(c), std::string::npos) << (int)c;
        }
    }
    EXPECT_EQ(x.out.find("\xc2\x85"), std::string::npos);

    // The same names in messages: the refusal of the first one.
    split_result e = extract_in(t.path, {t.path + "/n.cab", t.path + "/out"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err.find('\x1b'), std::string::npos) << e.err;
}

// -F matches as cabextract does: fnmatch with case ignored, a stored
// backslash matched as '/', '*' across it, '?' one character of UTF-8; a
// name matching any -F given is taken.
TEST(ExtractTool, FilterMatchesAsCabextract) {
    cabw::cabinet cab;
    cab.folders = {cabw::stored_folder(bytes(1, 'x'))};
    for (const char *n : {"a.txt", "B.TXT", "\xc3\xa9.txt", "z.dat", "sub\\In.txt"}) {
        cabw::file f;
        f.name = n;
        f.size = 1;
        f.attribs |= 0x80;
        cab.files.push_back(f);
    }
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/f.cab", cabw::write(cab)));
    struct row {
        std::vector<std::string> patterns;
        std::set<std::string> listed; // as shown, a backslash as '/' for cabextract
    };
    const row rows[] = {
        {{"*.txt"}, {"a.txt", "B.TXT", "\xc3\xa9.txt", "sub/In.txt"}},
        {{"sub/*"}, {"sub/In.txt"}},
        {{"*In*"}, {"sub/In.txt"}},
        {{"?.txt"}, {"a.txt", "B.TXT", "\xc3\xa9.txt"}},
        {{"[ab].txt"}, {"a.txt", "B.TXT"}},
        {{"nothing"}, {}},
        {{"a*", "*.dat"}, {"a.txt", "z.dat"}},
    };
    for (const row &r : rows) {
        std::string shown;
        std::vector<std::string> args = {"-l"};
        for (const std::string &p : r.patterns) {
            shown += p + " ";
            args.push_back("-F");
            args.push_back(p);
        }
        SCOPED_TRACE(shown);
        args.push_back(t.path + "/f.cab");
        split_result x = extract_in(t.path, args);
        EXPECT_EQ(x.status, 0);
        std::set<std::string> ours;
        for (size_t at = 0; (at = x.out.find("  20", at)) != std::string::npos;) {
            size_t name = at + 2 + 19 + 2, end = x.out.find('\n', name);
            std::string n = x.out.substr(name, end - name);
            std::replace(n.begin(), n.end(), '\\', '/');
            ours.insert(n);
            at = end;
        }
        EXPECT_EQ(ours, r.listed) << x.out;
        if (r.patterns.size() > 1) continue; // cabextract 1.9 keeps only the last -F
        std::string cmd = "LC_ALL=C.UTF-8 cabextract -l -F " + testfs::shell_quote(r.patterns[0]) + " " +
                          testfs::shell_quote(t.path + "/f.cab") + " 2>&1";
        std::set<std::string> theirs;
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            std::string s = line;
            size_t bar = s.rfind(" | ");
            if (bar == std::string::npos || s.find("Date") != std::string::npos) continue;
            theirs.insert(s.substr(bar + 3, s.size() - bar - 4));
        }
        if (p) pclose(p);
        EXPECT_EQ(theirs, r.listed);
    }
}

// Mistakes a user makes: each gets a message that says what is wrong and
// what to do, a non-zero status, and changes nothing.
TEST(ExtractTool, MistakesGetAdvice) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/app.cab", cabw::write(two_files())));
    ASSERT_EQ(mkdir((t.path + "/out").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t.path + "/out/b.txt", bytes(5, 'x')));
    ASSERT_TRUE(write_file(t.path + "/notes.txt", bytes(100, 'n')));
    std::string stub = stub_path();
    if (!stub.empty()) {
        // A stub signed (or otherwise changed) before the cabinet was
        // appended: its cabinet no longer starts at SfxSize.
        bytes pkg = read_all(stub), cab = cabw::write(two_files());
        pkg.insert(pkg.end(), 512, 0x30);
        pkg.insert(pkg.end(), cab.begin(), cab.end());
        ASSERT_TRUE(write_file(t.path + "/signed-stub.exe", pkg));
    }
    struct {
        std::vector<std::string> args;
        int status;
        const char *says;
        bool needs_stub;
    } cases[] = {
        {{t.path, t.path + "/x"}, 1, "is a folder; give the cabinet or package file", false},
        {{t.path + "/app.cab", t.path + "/out"}, 1, "already exists; extract into an empty folder", false},
        {{t.path + "/notes.txt", t.path + "/x"}, 1, "neither a cabinet nor a Pellor package", false},
        {{t.path + "/missing.cab", t.path + "/x"}, 1, "No such file or directory", false},
        {{t.path + "/app.cab", t.path + "/notes.txt"}, 1, "is not a folder", false},
        {{"--offset", "x", t.path + "/app.cab"}, 2, "--offset takes a byte count", false},
        {{"--frobnicate", t.path + "/app.cab"}, 2, "unknown option --frobnicate", false},
        {{"-Z", t.path + "/app.cab"}, 2, "unknown option -Z", false},
        {{t.path + "/app.cab", "-F"}, 2, "-F needs a value", false},
        {{"-l", "-p", t.path + "/app.cab"}, 2, "give one of -l, -t and -p", false},
        {{}, 2, "usage: pellor-extract", false},
        {{t.path + "/signed-stub.exe", t.path + "/x"}, 1, "sign the finished package, never the bare stub", true},
    };
    for (const auto &c : cases) {
        if (c.needs_stub && stub.empty()) continue;
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        tool_result r = extract(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_all(t.path + "/out/b.txt"), bytes(5, 'x'));
    EXPECT_FALSE(is_dir(t.path + "/x"));
}

} // namespace
