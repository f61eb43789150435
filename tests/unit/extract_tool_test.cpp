// extract_tool_test.cpp - pellor-extract as a user runs it: cabinets and
// packages, listing, the output folder, and the messages for mistakes.
//
// Packages need a finished stub (PELLOR_STUB_X64 or PELLOR_STUB_X86, as
// for the stub image tests); those cases skip without one.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cabwriter.h"
#include "testfs.h"

namespace {

using testfs::read_all;
using testfs::temp_dir;
using testfs::write_file;
typedef std::vector<uint8_t> bytes;

using testfs::tool_result;

tool_result extract(const std::vector<std::string> &args) { return testfs::run_tool(PELLOR_EXTRACT, args); }

// Two files in one MSZIP folder; b.txt carries 2024-02-29 13:45:58.
cabw::cabinet two_files() {
    cabw::cabinet cab = cabw::single_folder({{"a.txt", bytes(3000, 'a')}, {"b.txt", bytes(70001, 'b')}},
                                            [](const bytes &d) { return cabw::mszip_folder(d); });
    cab.files[1].date = (uint16_t)((2024 - 1980) << 9 | 2 << 5 | 29);
    cab.files[1].time = (uint16_t)(13 << 11 | 45 << 5 | 29);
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

TEST(ExtractTool, CabinetIntoAFolderItCreates) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/app.cab", cabw::write(two_files())));
    std::string out = t.path + "/new/nested";
    tool_result r = extract({t.path + "/app.cab", out});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_all(out + "/a.txt"), bytes(3000, 'a'));
    EXPECT_EQ(read_all(out + "/b.txt"), bytes(70001, 'b'));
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

TEST(ExtractTool, HelpNamesOptionsAndExitStatuses) {
    tool_result r = extract({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"--list", "--offset", "exit status", "Pellor package"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

} // namespace
