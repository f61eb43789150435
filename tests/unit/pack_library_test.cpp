// pack_library_test.cpp - the pack library (pack/pack.h) in process: the
// checks as plain functions of lists of names and entries (65,536 files or
// a 4 GiB file are only numbers here), gathering a folder, the order, the
// dates and the set ID, writing through a sink in memory with a file
// changed at a chosen moment, the read-back bounded as the stub is, the
// older form's cabinet, the file sink, and the allocator of the host
// tools' callbacks. pack_tool_test.cpp keeps the binary's own rows.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "file_sink.h"
#include "pack.h"
#include "posix_io.h"
#include "settings.h"
#include "testfs.h"

namespace {

using testfs::read_all;
using testfs::temp_dir;
using testfs::write_file;
typedef std::vector<uint8_t> bytes;

// The message among `all` that holds `part`, or "" when none does.
std::string holding(const std::vector<std::string> &all, const std::string &part) {
    for (const std::string &m : all)
        if (m.find(part) != std::string::npos) return m;
    return "";
}

std::string joined(const pack::findings &f) {
    std::string s;
    for (const std::string &e : f.errors) s += "error: " + e + "\n";
    for (const std::string &w : f.warnings) s += "warning: " + w + "\n";
    return s;
}

// =============================================================== names

struct name_case {
    const char *name;
    std::vector<std::string> names; // setup.exe is added unless a row names it in any case
    const char *error;              // a part of the one error expected, or null
    const char *warning;            // a part of the one warning expected, or null
    bool add_setup = true;
    const char *run = nullptr;      // --run, and the name it stands for once checked
    const char *runs = nullptr;
};

const name_case kNameCases[] = {
    {"plain_names", {"readme.txt", "lib.dll"}, nullptr, nullptr},
    {"device_name", {"con.txt"}, "con.txt: the stub refuses this name (not a plain file name", nullptr},
    {"device_name_with_superscript", {"COM\xc2\xb9"}, "the stub refuses this name", nullptr},
    {"colon", {"a:b"}, "a:b: the stub refuses this name", nullptr},
    {"backslash", {"sub\\file.txt"}, "(it holds a directory part)", nullptr},
    {"control_character", {"bell\x07.txt"}, "the stub refuses this name", nullptr},
    {"c1_control_character", {"nel\xc2\x85.txt"}, "the stub refuses this name", nullptr},
    {"question_mark", {"what?.txt"}, "the stub refuses this name (not a plain file name", nullptr},
    {"dot_dot", {".."}, "the stub refuses this name", nullptr},
    {"trailing_dot", {"readme."}, "Windows cannot create a file whose name ends in a space or a dot", nullptr},
    {"trailing_space", {"readme "}, "ends in a space or a dot", nullptr},
    {"console_device", {"CONIN$"}, "CONIN$: the stub refuses this name", nullptr},
    {"not_utf8", {"caf\xe9.txt"}, "caf\xe9.txt: the name is not valid UTF-8", nullptr},
    {"overlong_slash", {"a\xc0\xaf"}, "the name is not valid UTF-8", nullptr},
    {"surrogate", {"\xed\xa0\x80.txt"}, "the name is not valid UTF-8", nullptr},
    {"equal_but_for_case", {"Readme.txt", "README.TXT"}, "names equal but for case, which Windows treats as one",
     nullptr},
    {"equal_but_for_case_outside_ascii", {"\xc3\xa9t\xc3\xa9.txt", "\xc3\x89T\xc3\x89.txt"}, "names equal but for case",
     nullptr},
    {"setup_exe_twice_in_any_case", {"setup.exe", "SETUP.EXE"}, "names equal but for case", nullptr},
    {"same_name_twice", {"data.bin", "data.bin"}, "the same name twice; rename or leave out one of them", nullptr},
    {"no_setup_exe", {"install.exe"}, "no setup.exe among the files: the package runs setup.exe", nullptr, false},
    {"setup_exe_in_capitals", {"SETUP.EXE"}, nullptr, nullptr},
    // The typical work folder is 65 characters: 194 more reach 259.
    {"path_of_259_characters", {std::string(190, 'n') + ".txt"}, nullptr, nullptr},
    {"path_of_260_characters", {std::string(191, 'n') + ".txt"}, nullptr,
     "the file's path is 260 characters, past Windows' 259"},
    // A character outside the BMP is two UTF-16 units.
    {"astral_character_counts_twice", {std::string(189, 'n') + "\xf0\x9f\x98\x80.txt"}, nullptr,
     "the file's path is 260 characters"},
    // --run: the program found as Windows finds it, under its stored name;
    // setup.exe is then not needed.
    {"run_another_program", {"App.msi"}, nullptr, nullptr, false, "APP.MSI", "App.msi"},
    {"run_setup_exe_named", {"Setup.exe"}, nullptr, nullptr, false, "setup.EXE", "Setup.exe"},
    {"run_beside_setup_exe", {"tool.exe"}, nullptr, nullptr, true, "tool.exe", "tool.exe"},
    {"run_missing", {"install.exe"}, "--run app.exe: no such file among the files", nullptr, false, "app.exe"},
    // Case outside ASCII is not folded: the name must be given as stored.
    {"run_case_outside_ascii", {"\xc3\xa9t\xc3\xa9.exe"}, "no such file among the files", nullptr, false,
     "\xc3\x89T\xc3\x89.exe"},
    {"run_batch_file", {"go.bat"}, "--run go.bat: a batch file would run through cmd.exe", nullptr, true, "go.bat"},
    {"run_command_file_in_capitals", {"GO.CMD"}, "a batch file would run through cmd.exe", nullptr, true, "GO.CMD"},
    {"run_script", {"go.ps1"}, "runs nothing else (no scripts)", nullptr, true, "go.ps1"},
    {"run_no_extension", {"app"}, "name a file of the package ending in .exe or .msi", nullptr, true, "app"},
    {"run_directory_part", {}, "--run sub\\app.exe: not a plain file name (it holds a directory part)", nullptr,
     true, "sub\\app.exe"},
    {"run_device_name", {}, "--run con.exe: not a plain file name (a device name", nullptr, true, "con.exe"},
};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.name; }

class NameCheck : public testing::TestWithParam<name_case> {};

// Each name problem is one error naming the file and saying what to do;
// a long path is one warning; good names are neither.
TEST_P(NameCheck, FindsWhatTheStubOrWindowsWouldRefuse) {
    const name_case &c = GetParam();
    std::vector<pack::named> items;
    bool setup = false;
    for (const std::string &n : c.names) {
        items.push_back({"app/" + n, n, cabfmt::attr_archive});
        setup |= strcasecmp(n.c_str(), "setup.exe") == 0;
    }
    if (!setup && c.add_setup) items.push_back({"app/setup.exe", "setup.exe"});
    pack::findings f;
    pack::run_settings run;
    std::string error;
    if (c.run) {
        ASSERT_TRUE(pack::add_run_option(run, "--run", c.run, error)) << error;
    }
    pack::check_names(items, f, pack::origin::files, c.run ? &run : nullptr);
    if (c.runs) {
        EXPECT_EQ(run.program, c.runs);
    }
    ASSERT_EQ(f.errors.size(), c.error ? 1u : 0u) << joined(f);
    ASSERT_EQ(f.warnings.size(), c.warning ? 1u : 0u) << joined(f);
    if (c.error) {
        EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << joined(f);
    }
    if (c.warning) {
        EXPECT_NE(f.warnings[0].find(c.warning), std::string::npos) << joined(f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NameCheck, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<name_case> &i) { return std::string(i.param.name); });

// File names outside ASCII are stored as UTF-8 and flagged so; a
// cabinet's names keep their own flags, unflagged ones read in its maker's
// code page (Windows-1252 here), flagged ones as UTF-8.
TEST(NameCheck, FlagsUtf8NamesAndReadsACabinetsAsTheStubWill) {
    std::vector<pack::named> files = {{"a", "setup.exe"}, {"b", "r\xc3\xa9sum\xc3\xa9.txt"}};
    pack::findings f;
    pack::check_names(files, f, pack::origin::files);
    EXPECT_TRUE(f.errors.empty()) << joined(f);
    EXPECT_EQ(files[0].attribs, cabfmt::attr_archive);
    EXPECT_EQ(files[1].attribs, cabfmt::attr_archive | cabfmt::attr_name_is_utf8);

    // 0x81, undefined in the code page, reads as the C1 control U+0081, as
    // Windows reads it: no reason to refuse a name its maker stored so.
    std::vector<pack::named> cab = {{"c", "setup.exe"}, {"d", "caf\xe9.txt"}, {"d2", "x\x81.txt"}};
    pack::findings g;
    pack::check_names(cab, g, pack::origin::cabinet);
    EXPECT_TRUE(g.errors.empty()) << joined(g);
    EXPECT_EQ(cab[1].attribs, cabfmt::attr_archive) << "a cabinet's flags stay as they are";

    // Flagged as UTF-8 but not: refused; and "CAF\xc9" is the same name
    // as "caf\xe9" once read in the code page.
    std::vector<pack::named> bad = {{"e", "setup.exe"},
                                    {"f", "caf\xe9.txt", cabfmt::attr_archive | cabfmt::attr_name_is_utf8},
                                    {"g", "caf\xe9.dat"},
                                    {"h", "CAF\xc9.DAT"}};
    pack::findings h;
    pack::check_names(bad, h, pack::origin::cabinet);
    ASSERT_EQ(h.errors.size(), 2u) << joined(h);
    EXPECT_NE(h.errors[0].find("f: the name is not valid UTF-8"), std::string::npos);
    EXPECT_NE(h.errors[1].find("h and g: names equal but for case"), std::string::npos);

    std::vector<pack::named> none = {{"i", "install.exe"}};
    pack::findings n;
    pack::check_names(none, n, pack::origin::cabinet);
    EXPECT_NE(holding(n.errors, "no setup.exe among the cabinet's names"), "") << joined(n);
}

// ============================================================ settings

struct run_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options; // option, value
    const char *error;   // a part of the one error expected, or null
    const char *warning; // a part of the one warning expected, or null
};

std::string emoji(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += "\xf0\x9f\x98\x80";
    return s;
}

const run_case kRunCases[] = {
    {"arguments_as_given", {{"--args", "/S /D=C:\\Program Files\\App \"x y\""}}, nullptr, nullptr},
    {"empty_arguments", {{"--args", ""}}, nullptr, nullptr},
    {"arguments_outside_ascii", {{"--args", "/name=\xc3\xa9t\xc3\xa9"}}, nullptr, nullptr},
    {"arguments_not_utf8", {{"--args", "/name=\xe9t\xe9"}}, "--args is not valid UTF-8", nullptr},
    {"arguments_with_a_nul", {{"--args", std::string("/a\0/b", 5)}}, "--args holds a NUL character", nullptr},
    {"longest_arguments", {{"--args", std::string(SETTINGS_MAX_ARGUMENTS, 'x')}}, nullptr, nullptr},
    {"arguments_too_long", {{"--args", std::string(SETTINGS_MAX_ARGUMENTS + 1, 'x')}},
     "--args is 8,193 UTF-16 characters long, past the 8,192 the stub takes", nullptr},
    // A character outside the BMP is two units.
    {"arguments_too_long_in_units", {{"--args", emoji(SETTINGS_MAX_ARGUMENTS / 2) + "x"}}, "--args is 8,193", nullptr},
    {"every_flag", {{"--pass-args", ""}, {"--exit-code", ""}, {"--no-message-boxes", ""}, {"--start-in-work-dir", ""},
                    {"--wait-all", ""}},
     nullptr, nullptr},
    // A stop nobody sees and whose status reads as success.
    {"no_message_boxes_without_exit_code", {{"--no-message-boxes", ""}}, nullptr,
     "--no-message-boxes without --exit-code: a run that stops shows nothing and ends with status 0"},
};

void PrintTo(const run_case &c, std::ostream *os) { *os << c.name; }

class RunCheck : public testing::TestWithParam<run_case> {};

// The settings other than the program: each problem one error, the one
// combination that hides a failure one warning; what passes reads back as
// the stub reads it.
TEST_P(RunCheck, FindsWhatTheStubCannotTake) {
    const run_case &c = GetParam();
    pack::run_settings run;
    std::string error;
    for (const auto &o : c.options) ASSERT_TRUE(pack::add_run_option(run, o.first, o.second, error)) << error;
    pack::findings f;
    pack::check_run(run, {"setup.exe"}, pack::origin::files, f);
    ASSERT_EQ(f.errors.size(), c.error ? 1u : 0u) << joined(f);
    ASSERT_EQ(f.warnings.size(), c.warning ? 1u : 0u) << joined(f);
    if (c.error) {
        EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << joined(f);
        return;
    }
    if (c.warning) {
        EXPECT_NE(f.warnings[0].find(c.warning), std::string::npos) << joined(f);
    }
    bytes b = pack::settings_bytes(run);
    RunSettings s;
    ASSERT_TRUE(ReadSettings(b.data(), (uint32_t)b.size(), &s));
    EXPECT_EQ(s.flags, run.flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCheck, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<run_case> &i) { return std::string(i.param.name); });

// --run and --args once each; an empty --run names nothing.
TEST(RunCheck, TakesEachOptionOnce) {
    pack::run_settings run;
    std::string error;
    ASSERT_TRUE(pack::add_run_option(run, "--run", "app.exe", error));
    EXPECT_FALSE(pack::add_run_option(run, "--run", "other.exe", error));
    EXPECT_NE(error.find("--run is given twice"), std::string::npos) << error;
    ASSERT_TRUE(pack::add_run_option(run, "--args", "/S", error));
    EXPECT_FALSE(pack::add_run_option(run, "--args", "/D=x", error));
    EXPECT_NE(error.find("--args is given twice"), std::string::npos) << error;
    EXPECT_EQ(run.program, "app.exe");
    EXPECT_EQ(run.arguments, "/S");
    pack::run_settings empty;
    EXPECT_FALSE(pack::add_run_option(empty, "--run", "", error));
    EXPECT_FALSE(empty.given);
}

// A cabinet's unflagged names are found as the stub will see them, read in
// its maker's code page; one the stub's rule takes there but refuses in
// settings, which it reads as UTF-8 (a C1 control), is refused before it
// is written.
TEST(RunCheck, FindsACabinetsNamesAsTheStubSeesThem) {
    const struct {
        const char *stored, *run, *error, *runs;
    } cases[] = {
        {"CAF\xc9.EXE", "caf\xc3\x89.exe", nullptr, "CAF\xc3\x89.EXE"},
        {"x\x81.exe", "X\xc2\x81.exe", "not a plain file name (a device name, a control character", nullptr},
    };
    for (const auto &c : cases) {
        std::vector<pack::named> items = {{"cab: \"" + std::string(c.stored) + "\"", c.stored}};
        pack::run_settings run;
        std::string error;
        ASSERT_TRUE(pack::add_run_option(run, "--run", c.run, error));
        pack::findings f;
        pack::check_names(items, f, pack::origin::cabinet, &run);
        if (!c.error) {
            EXPECT_TRUE(f.errors.empty()) << joined(f);
            EXPECT_EQ(run.program, c.runs);
            continue;
        }
        ASSERT_EQ(f.errors.size(), 1u) << joined(f);
        EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << joined(f);
    }
}

// =============================================================== sizes

std::vector<pack::entry> entries_of_sizes(const std::vector<uint64_t> &sizes) {
    std::vector<pack::entry> v(sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        v[i].path = "app/f" + std::to_string(i);
        v[i].st.st_size = (off_t)sizes[i];
    }
    return v;
}

// A file a cabinet cannot record or a folder cannot hold, and too many
// files, each at its bound and one past it.
TEST(SizeCheck, RefusesWhatACabinetCannotHold) {
    const struct {
        std::vector<uint64_t> sizes;
        const char *error; // null: none
    } cases[] = {
        {{0, 1, pack::folder_limit}, nullptr},
        {{pack::folder_limit + 1},
         "app/f0: 2,147,450,881 bytes, over the 2,147,450,880 one cabinet folder holds (65,535 blocks of 32 KiB)"},
        {{0xffffffffull}, "over the 2,147,450,880 one cabinet folder holds"},
        {{1ull << 32}, "app/f0: 4,294,967,296 bytes, over the 4 GiB - 1 a cabinet records for a file"},
        {{1ull << 40}, "over the 4 GiB - 1 a cabinet records for a file"},
    };
    for (const auto &c : cases) {
        pack::findings f;
        pack::check_sizes(entries_of_sizes(c.sizes), f);
        ASSERT_EQ(f.errors.size(), c.error ? 1u : 0u) << joined(f);
        if (c.error) {
            EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << f.errors[0];
        }
    }
    pack::findings most, too_many;
    pack::check_sizes(entries_of_sizes(std::vector<uint64_t>(65535, 0)), most);
    EXPECT_TRUE(most.errors.empty()) << joined(most);
    pack::check_sizes(entries_of_sizes(std::vector<uint64_t>(65536, 0)), too_many);
    ASSERT_EQ(too_many.errors.size(), 1u);
    EXPECT_NE(too_many.errors[0].find("65,536 files: a cabinet holds at most 65,535"), std::string::npos);
}

// ============================================================== output

// An output that is a folder, that cannot be looked up, or that is one of
// the sources by any name, even with force; any other existing file only
// without it.
TEST(OutputCheck, RefusesFoldersTooLongNamesAndInputs) {
    temp_dir t;
    ASSERT_TRUE(write_file(t.path + "/in.txt", bytes(3, 'i')));
    ASSERT_EQ(symlink("in.txt", (t.path + "/link.exe").c_str()), 0);
    ASSERT_EQ(link((t.path + "/in.txt").c_str(), (t.path + "/hard.exe").c_str()), 0);
    ASSERT_EQ(mkdir((t.path + "/dir.exe").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t.path + "/other.exe", bytes(3, 'o')));
    struct stat st;
    ASSERT_EQ(stat((t.path + "/in.txt").c_str(), &st), 0);
    const std::vector<pack::source> sources = {{t.path + "/in.txt", st}};
    const struct {
        std::string output;
        bool force;
        const char *error;
    } cases[] = {
        {t.path + "/new.exe", false, nullptr},
        {t.path + "/other.exe", false, "other.exe exists; give -f (--force) to replace it, or another output name"},
        {t.path + "/other.exe", true, nullptr},
        {t.path + "/dir.exe", true, "dir.exe is a folder; give the package's file name"},
        {t.path + "/link.exe", true, "link.exe is also an input ("},
        {t.path + "/hard.exe", true, "hard.exe is also an input ("},
        {t.path + "/" + std::string(256, 'n'), false, "File name too long; give another output name"},
        {t.path + "/in.txt/x.exe", false, "Not a directory"},
    };
    for (const auto &c : cases) {
        pack::findings f;
        pack::check_output(c.output, sources, c.force, f);
        ASSERT_EQ(f.errors.size(), c.error ? 1u : 0u) << c.output << "\n" << joined(f);
        if (c.error) {
            EXPECT_NE(f.errors[0].find(c.error), std::string::npos) << f.errors[0];
        }
    }
}

// ============================================================== gather

// A folder's regular files are gathered under their own names; a
// subfolder and a pipe are findings, another run's temporary file a
// warning. Named on the command line, a temporary file or a missing name
// is an error.
TEST(Gather, TakesTheTopOfEachFolderAndFilesNamed) {
    temp_dir t;
    std::string app = t.path + "/app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(app + "/setup.exe", bytes(10, 's')));
    ASSERT_TRUE(write_file(app + "/b.txt", bytes(20, 'b')));
    ASSERT_TRUE(write_file(app + "/.pellor-pack-Ab12Cd", bytes(5, 't')));
    ASSERT_TRUE(write_file(app + "/.pellor-pack-Ab12", bytes(5, 'n'))); // not one: too short
    ASSERT_EQ(mkdir((app + "/docs").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((app + "/pipe").c_str(), 0644), 0);
    ASSERT_TRUE(write_file(t.path + "/extra.dat", bytes(7, 'e')));
    ASSERT_TRUE(write_file(t.path + "/.pellor-pack-zzzzzz", bytes(1, 'z')));

    std::vector<pack::entry> got;
    pack::findings f;
    pack::gather({app, t.path + "/extra.dat", t.path + "/missing", t.path + "/.pellor-pack-zzzzzz"}, got, f);
    std::vector<std::string> names;
    for (const pack::entry &e : got) names.push_back(e.stored.name + "=" + std::to_string(e.st.st_size));
    EXPECT_EQ(names, (std::vector<std::string>{".pellor-pack-Ab12=5", "b.txt=20", "setup.exe=10", "extra.dat=7"}));
    EXPECT_EQ(got.back().path, t.path + "/extra.dat");
    ASSERT_EQ(f.errors.size(), 4u) << joined(f);
    EXPECT_NE(holding(f.errors, app + "/docs is a folder inside " + app + ": the package extracts into one flat"), "");
    EXPECT_NE(holding(f.errors, app + "/pipe is not a regular file (a device, pipe or socket)"), "");
    EXPECT_NE(holding(f.errors, t.path + "/missing: No such file or directory; give files or folders that exist"),
              "");
    EXPECT_NE(holding(f.errors, "/.pellor-pack-zzzzzz: a temporary file of pellor-pack, never a whole file"), "");
    ASSERT_EQ(f.warnings.size(), 1u) << joined(f);
    EXPECT_NE(f.warnings[0].find(app + "/.pellor-pack-Ab12Cd: a temporary file of pellor-pack"), std::string::npos);
}

TEST(Gather, KnowsTemporaryNamesExactly) {
    EXPECT_TRUE(pack::is_temp_name(".pellor-pack-a1B2c3"));
    for (const char *n : {".pellor-pack-a1B2c", ".pellor-pack-a1B2c3d", "pellor-pack-a1B2c3", ".pellor-pack-a1B2.3",
                          ".pellor-pack-a1B2c3.exe", "app.exe.tmpa1B2c3"})
        EXPECT_FALSE(pack::is_temp_name(n)) << n;
}

// ======================================================= order and dates

TEST(Order, ExtensionThenName) {
    std::vector<pack::entry> e(6);
    const char *names[] = {"b.TXT", "setup.exe", "a.txt", "z", "c.dll", "A.txt"};
    for (size_t i = 0; i < e.size(); i++) e[i].stored.name = names[i];
    pack::order(e);
    std::vector<std::string> got;
    for (const pack::entry &x : e) got.push_back(x.stored.name);
    EXPECT_EQ(got, (std::vector<std::string>{"z", "c.dll", "setup.exe", "A.txt", "a.txt", "b.TXT"}));
}

TEST(Dates, DosStampsClampToTheFieldsYears) {
    const struct {
        int year, mon, mday, hour, min, sec;
        const char *want; // yyyy-mm-dd hh:mm:ss as stored
    } cases[] = {
        {2024, 2, 29, 13, 45, 31, "2024-02-29 13:45:30"},
        {1980, 1, 1, 0, 0, 0, "1980-01-01 00:00:00"},
        {1979, 12, 31, 23, 59, 59, "1980-01-01 00:00:00"},
        {2107, 12, 31, 23, 59, 59, "2107-12-31 23:59:58"},
        {2108, 1, 1, 0, 0, 0, "2107-12-31 23:59:58"},
    };
    for (const auto &c : cases) {
        struct tm t = {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        uint16_t date, time;
        pack::dos_stamp(t, date, time);
        char buf[32];
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980u, (date >> 5) & 15u,
                 date & 31u, time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
        EXPECT_STREQ(buf, c.want) << c.year;
    }
    // A fixed time is read as UTC, whatever the zone; sizes come along.
    std::vector<pack::entry> e = entries_of_sizes({5, 7});
    pack::dating fixed;
    fixed.fixed = true;
    fixed.when = 946782246; // 2000-01-02 03:04:06 UTC
    pack::set_dates(e, fixed);
    for (const pack::entry &x : e) {
        EXPECT_EQ(x.stored.date, (20 << 9) | (1 << 5) | 2);
        EXPECT_EQ(x.stored.time, (3 << 11) | (4 << 5) | 3);
    }
    EXPECT_EQ(e[1].stored.size, 7u);
}

// The set ID changes with anything packed and with the method, and only
// with them.
TEST(SetId, IsADigestOfWhatIsPacked) {
    std::vector<pack::entry> e = entries_of_sizes({5, 7});
    e[0].stored.name = "setup.exe";
    e[1].stored.name = "a.txt";
    e[0].crc = 0x12345678;
    pcomp::method lzx, none;
    none.kind = pcomp::method::none;
    const uint16_t id = pack::set_id(lzx, e);
    EXPECT_EQ(pack::set_id(lzx, e), id);
    EXPECT_NE(pack::set_id(none, e), id);
    std::vector<std::function<void(std::vector<pack::entry> &)>> changes = {
        [](std::vector<pack::entry> &x) { x[1].stored.name = "b.txt"; },
        [](std::vector<pack::entry> &x) { x[0].crc ^= 1; },
        [](std::vector<pack::entry> &x) { x[1].stored.size++; },
        [](std::vector<pack::entry> &x) { x[1].stored.date++; },
        [](std::vector<pack::entry> &x) { x[1].stored.time++; },
        [](std::vector<pack::entry> &x) { x[1].stored.attribs |= cabfmt::attr_name_is_utf8; },
        [](std::vector<pack::entry> &x) { std::swap(x[0], x[1]); },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        std::vector<pack::entry> c = e;
        changes[i](c);
        EXPECT_NE(pack::set_id(lzx, c), id) << "change " << i;
    }
}

// =============================================================== write

// A package in memory.
struct memory_output : pack::output_sink {
    std::string shown = "memory";
    bytes b;
    const std::string &name() const override { return shown; }
    bool append(const uint8_t *p, size_t n) override {
        b.insert(b.end(), p, p + n);
        return true;
    }
    bool write_at(uint64_t pos, const uint8_t *p, size_t n) override {
        if (pos + n > b.size()) return false;
        memcpy(&b[pos], p, n);
        return true;
    }
    size_t read_at(uint64_t pos, uint8_t *buf, size_t n) const override { return pack::memory(b).read_at(pos, buf, n); }
};

pack::plan plan_of(const std::string &dir) {
    pack::request r;
    r.inputs = {dir};
    r.output = dir + ".exe";
    r.dates.fixed = true;
    r.dates.when = 1700000000;
    return pack::make_plan(r);
}

// Written, then read back and compared: the cabinet after the stub holds
// the files, and changing a byte of it is caught.
TEST(PackWrite, WritesAndVerifiesThroughASink) {
    temp_dir t;
    std::string app = t.path + "/app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(app + "/setup.exe", bytes(70000, 's')));
    ASSERT_TRUE(write_file(app + "/r\xc3\xa9sum\xc3\xa9.txt", bytes(100, 'r')));
    pack::plan p = plan_of(app);
    ASSERT_TRUE(p.found.errors.empty()) << joined(p.found);
    const bytes stub(1000, 'M');
    // On two threads as well, with folders cut from 32 KiB on (two here),
    // each read back on its own thread.
    pcomp::parallel two;
    two.threads = 2;
    two.min_folder = 32 << 10;
    for (pcomp::parallel par : {pcomp::parallel(), two}) {
        for (pcomp::method::kind_t kind : {pcomp::method::none, pcomp::method::mszip, pcomp::method::lzx}) {
            SCOPED_TRACE(std::to_string(par.threads) + " threads");
            pcomp::method m;
            m.kind = kind;
            memory_output out;
            pack::written w;
            pack::outcome r = pack::write_package(stub, p.entries, m, out, nullptr, w, par);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(w.in_bytes, 70100u);
            EXPECT_EQ(w.package_bytes, out.b.size());
            EXPECT_TRUE(std::equal(stub.begin(), stub.end(), out.b.begin()));
            EXPECT_TRUE(pack::verify_package(out, stub.size(), p.entries, par.threads).ok());

            pack::read_back rb;
            std::string error;
            ASSERT_TRUE(pack::read_cabinet(out, stub.size(), rb, error, par.threads)) << error;
            ASSERT_EQ(rb.files.size(), 2u);
            EXPECT_EQ(rb.files[1].attribs, cabfmt::attr_archive | cabfmt::attr_name_is_utf8);
            EXPECT_EQ(cabfmt::load_le16(&out.b[stub.size() + cabfmt::hdr_set_id]), pack::set_id(m, p.entries));
            // Stored folders stay whole; the others are cut in two.
            EXPECT_EQ(cabfmt::load_le16(&out.b[stub.size() + cabfmt::hdr_folders]),
                      par.threads > 1 && kind != pcomp::method::none ? 2 : 1);

            // A byte of the last data block's payload changed: stored blocks
            // then fail their checksum, the others too, or decode otherwise.
            memory_output bad = out;
            bad.b[bad.b.size() - 3] ^= 0x40;
            pack::outcome v = pack::verify_package(bad, stub.size(), p.entries, par.threads);
            EXPECT_EQ(v.kind, pack::failure::verify);
            EXPECT_NE(v.message.find("the package did not read back as packed: "), std::string::npos) << v.message;
        }
    }
}

// The entries against the read-back: every difference is named.
TEST(PackWrite, CompareNamesTheDifference) {
    std::vector<pack::entry> e(1);
    e[0].path = "app/a.txt";
    e[0].stored.name = "a.txt";
    e[0].stored.size = 3;
    e[0].crc = 7;
    pack::read_back rb;
    rb.files.resize(1);
    rb.files[0].name = "a.txt";
    rb.files[0].size = 3;
    rb.files[0].attribs = e[0].stored.attribs;
    rb.files[0].crc = 7;
    rb.files[0].got = 3;
    rb.files[0].closed = true;
    EXPECT_EQ(pack::compare(e, rb), "");
    pack::read_back longer = rb;
    longer.files.push_back(rb.files[0]);
    EXPECT_EQ(pack::compare(e, longer), "2 files read back, 1 packed");
    pack::read_back renamed = rb;
    renamed.files[0].name = "b.txt";
    EXPECT_EQ(pack::compare(e, renamed), "app/a.txt: its entry reads back as \"b.txt\", 3 bytes");
    pack::read_back other = rb;
    other.files[0].crc = 8;
    EXPECT_EQ(pack::compare(e, other), "app/a.txt: its bytes read back differ (CRC-32)");
    pack::read_back cut = rb;
    cut.files[0].got = 2;
    EXPECT_EQ(pack::compare(e, cut), "app/a.txt: its bytes read back differ (CRC-32)");
}

// A file changed while it is read stops the run, whatever changed: the
// progress callback changes it right after the first of its bytes are
// read.
TEST(PackWrite, StopsAtAFileChangedWhileItIsRead) {
    const struct {
        const char *name;
        std::function<void(const std::string &)> change;
        const char *says;
    } cases[] = {
        {"grows",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(write(fd, "more", 4), 4);
             close(fd);
         },
         "(3,000,000 bytes before, 3,000,004 now)"},
        {"shrinks", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
         "(3,000,000 bytes before, 1,000 now)"},
        {"touched",
         [](const std::string &p) {
             struct timespec ts[2] = {{1600000001, 0}, {1600000001, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
         },
         "(its modification time moved)"},
        {"its_mode_changed", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); },
         "(its change time moved)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        std::string app = t.path + "/app", big = app + "/big.bin";
        ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(app + "/setup.exe", bytes(10, 's')));
        const size_t first = 400000; // a.bin, read before big.bin
        ASSERT_TRUE(write_file(app + "/a.bin", bytes(first, 'a')));
        ASSERT_TRUE(write_file(big, bytes(3000000, 'b')));
        struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
        pack::plan p = plan_of(app);
        ASSERT_TRUE(p.found.errors.empty()) << joined(p.found);
        // A change of mode moves only the change time, which the clock sets:
        // make sure the clock has moved on from the one gathered.
        usleep(20000);
        pcomp::method m;
        m.kind = pcomp::method::none;
        memory_output out;
        pack::written w;
        // One thread, and two, where the folder before is with the threads
        // when the change is seen: the same message.
        pcomp::parallel two;
        two.threads = 2;
        two.min_folder = 64 << 10;
        for (pcomp::parallel par : {pcomp::parallel(), two}) {
            SCOPED_TRACE(std::to_string(par.threads) + " threads");
            bool changed = false;
            pack::outcome r = pack::write_package(
                bytes(64, 'M'), p.entries, m, out,
                [&](uint64_t read, uint64_t, uint64_t) {
                    if (!changed && read > first + 100) {
                        c.change(big);
                        changed = true;
                    }
                },
                w, par);
            ASSERT_TRUE(changed);
            EXPECT_EQ(r.kind, pack::failure::io);
            EXPECT_EQ(r.message,
                      big + " changed while it was packed " + c.says + "; pack again when nothing writes to it");
            // Back as it was gathered, for the next run.
            ASSERT_TRUE(write_file(big, bytes(3000000, 'b')));
            ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
            p = plan_of(app);
            usleep(20000);
        }
    }
}

// On threads each folder's files are read on the thread that codes them,
// several at once; when files of two folders were replaced after they
// were gathered, the run names the first, as one thread would.
TEST(PackWrite, NamesTheFirstChangedFileOnThreads) {
    temp_dir t;
    std::string app = t.path + "/app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(app + "/setup.exe", bytes(10, 's')));
    for (char c : std::string("abcdefgh")) ASSERT_TRUE(write_file(app + "/" + c + ".bin", bytes(50000, c)));
    pack::plan p = plan_of(app);
    ASSERT_TRUE(p.found.errors.empty()) << joined(p.found);
    // Another file under each name: b.bin in the first folder, g.bin in the
    // last.
    for (const char *name : {"b.bin", "g.bin"}) {
        ASSERT_TRUE(write_file(t.path + "/new", bytes(50000, 'n')));
        ASSERT_EQ(rename((t.path + "/new").c_str(), (app + "/" + name).c_str()), 0);
    }
    pcomp::method m;
    m.kind = pcomp::method::mszip;
    pcomp::parallel par;
    par.threads = 2;
    par.min_folder = 64 << 10;
    par.max_folder = 128 << 10;
    for (int run = 0; run < 3; run++) {
        memory_output out;
        pack::written w;
        pack::outcome r = pack::write_package(bytes(64, 'M'), p.entries, m, out, nullptr, w, par);
        EXPECT_EQ(r.kind, pack::failure::io);
        EXPECT_EQ(r.message, app + "/b.bin changed while it was packed (another file took its name); pack again "
                                   "when nothing writes to it");
    }
}

// ============================================================== read-back

// The bytes of `cab` as if `base` bytes of something else came first.
struct placed : pack::readable {
    const bytes &cab;
    uint64_t base;
    placed(const bytes &c, uint64_t b) : cab(c), base(b) {}
    size_t read_at(uint64_t pos, uint8_t *buf, size_t n) const override {
        return pos < base ? 0 : pack::memory(cab).read_at(pos - base, buf, n);
    }
};

// The read-back seeks no further than a stub can: a folder that starts
// where the stub cannot reach, counting the bytes before the cabinet, does
// not read back, though the cabinet itself is whole.
TEST(ReadBack, SeeksNoFurtherThanTheStub) {
    bytes cab = cabw::write(cabw::single_folder({{"setup.exe", bytes(100, 's')}}));
    cabfmt::layout l;
    ASSERT_TRUE(cabfmt::read_layout(cab.data(), cab.size(), l));
    uint32_t start = cabfmt::load_le32(cabfmt::folder_entry(cab.data(), cab.size(), l, 0) + cabfmt::fol_data_at);
    for (uint64_t base : {(uint64_t)0, pcomp::max_seek_position - start, pcomp::max_seek_position - start + 1}) {
        pack::read_back rb;
        std::string error;
        bool reached = base + start <= pcomp::max_seek_position;
        EXPECT_EQ(pack::read_cabinet(placed(cab, base), base, rb, error), reached) << base << ": " << error;
        if (reached) {
            ASSERT_EQ(rb.files.size(), 1u);
            EXPECT_EQ(rb.files[0].got, 100u);
        } else {
            EXPECT_EQ(error, "the cabinet reader stopped with code 4 (corrupt cabinet)");
        }
    }
}

// ============================================================ older form

// A cabinet given whole: refused when it is not one the stub reads, or a
// folder starts where the stub cannot seek; otherwise its names as our
// library lists them.
TEST(GivenCabinet, IsCheckedBeforeItIsAppended) {
    temp_dir t;
    bytes good = cabw::write(cabw::single_folder({{"setup.exe", bytes(100, 's')}, {"caf\xe9.txt", bytes(5, 'c')}}));
    bytes v14 = good;
    v14[cabfmt::hdr_version_minor] = 4;
    bytes cut(good.begin(), good.begin() + cabfmt::header_size + 4);
    bytes far = good;
    cabfmt::store_le32(&far[cabfmt::header_size + cabfmt::fol_data_at], 0x7fffffffu - 1000 + 1);
    const struct {
        const char *name;
        bytes b;
        const char *error; // null: loaded
    } cases[] = {
        {"good.cab", good, nullptr},
        {"text.cab", bytes(100, 'x'), "text.cab is not a cabinet (no \"MSCF\" signature)"},
        {"v14.cab", v14, "v14.cab: cabinet format 1.4, the stub reads 1.3"},
        {"cut.cab", cut, "cut.cab: the cabinet's header is cut short"},
        {"far.cab", far, "far.cab: a folder starts 2,147,482,648 bytes into the cabinet, past 2 GiB with the stub's "
                         "1,000 bytes before it, where the stub cannot seek"},
    };
    for (const auto &c : cases) {
        std::string path = t.path + "/" + c.name;
        ASSERT_TRUE(write_file(path, c.b));
        pack::given_cabinet cab;
        pack::outcome r = pack::load_cabinet(path, 1000, cab);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.message;
            ASSERT_EQ(cab.names.files.size(), 2u);
            pack::findings f;
            pack::check_cabinet_names(cab, f);
            EXPECT_TRUE(f.errors.empty()) << joined(f);
            continue;
        }
        EXPECT_EQ(r.kind, pack::failure::refused) << c.name;
        EXPECT_NE(r.message.find(c.error), std::string::npos) << r.message;
    }
}

// ============================================================== file sink

// Written under a temporary name of the form gather leaves out, read back,
// and put in place with its mode; gone when not put in place.
TEST(FileSink, PutsAWholeFileInPlaceOrNothing) {
    temp_dir t;
    std::string output = t.path + "/" + std::string(251, 'p') + ".exe";
    std::string error, temp;
    {
        pack::file_sink s;
        ASSERT_TRUE(s.create(output, error)) << error;
        temp = s.temp_path();
        EXPECT_TRUE(pack::is_temp_name(pack::base_name(temp))) << temp;
        bytes big(3 << 20, 'a');
        ASSERT_TRUE(s.append(bytes(10, 'h').data(), 10));
        ASSERT_TRUE(s.append(big.data(), big.size()));
        ASSERT_TRUE(s.append(bytes(5, 'z').data(), 5));
        ASSERT_TRUE(s.write_at(2, (const uint8_t *)"XY", 2));
        uint8_t back[6];
        ASSERT_EQ(s.read_at(0, back, 6), 6u);
        EXPECT_EQ(memcmp(back, "hhXYhh", 6), 0);
        EXPECT_EQ(s.read_at(10 + big.size() + 3, back, 6), 2u) << "fewer at the end";
        ASSERT_TRUE(s.finish(0750, error)) << error;
        ASSERT_TRUE(s.commit(output, error)) << error;
    }
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)(10 + (3 << 20) + 5));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_NE(stat(temp.c_str(), &st), 0);

    std::string dropped = t.path + "/dropped.exe";
    {
        pack::file_sink s;
        ASSERT_TRUE(s.create(dropped, error)) << error;
        temp = s.temp_path();
        ASSERT_TRUE(s.append((const uint8_t *)"x", 1));
        EXPECT_EQ(stat(temp.c_str(), &st), 0);
    }
    EXPECT_NE(stat(temp.c_str(), &st), 0);
    EXPECT_NE(stat(dropped.c_str(), &st), 0);

    pack::file_sink s;
    EXPECT_FALSE(s.create(t.path + "/no/such/folder/out.exe", error));
    EXPECT_NE(error.find("cannot create a temporary file beside " + t.path + "/no/such/folder/out.exe: No such file"),
              std::string::npos)
        << error;
}

// The allocator hands out blocks from slots of one shared block, blocks of
// their own, and malloc's, more of them than there are slots: each holds
// its whole size apart from every other, through releases and reuse.
TEST(PosixIoAlloc, BlocksNeverOverlap) {
    const uint32_t sizes[] = {1,     100,   16383, 16384, 40000, posix_io::pool_slot - 1, posix_io::pool_slot,
                              16384, 70000, 16384, 16384, 16384, posix_io::pool_slot + 1, 3u << 20};
    struct held {
        uint8_t *p;
        uint32_t size;
        uint8_t fill;
    };
    std::vector<held> blocks;
    uint8_t fill = 1;
    auto take = [&](uint32_t size) {
        uint8_t *p = static_cast<uint8_t *>(posix_io::alloc(size));
        ASSERT_NE(p, nullptr) << size;
        memset(p, fill, size);
        blocks.push_back({p, size, fill++});
    };
    auto intact = [&] {
        for (const held &b : blocks)
            for (uint32_t i = 0; i < b.size; i += 4093)
                ASSERT_EQ(b.p[i], b.fill) << "block of " << b.size << " at byte " << i;
        for (const held &b : blocks) ASSERT_EQ(b.p[b.size - 1], b.fill) << "last byte of " << b.size;
    };
    for (uint32_t size : sizes) take(size);
    intact();
    // Every other block back, then as many again, taken in their places.
    for (size_t i = 0; i < blocks.size(); i += 2) posix_io::release(blocks[i].p);
    std::vector<held> kept;
    for (size_t i = 1; i < blocks.size(); i += 2) kept.push_back(blocks[i]);
    blocks = kept;
    for (uint32_t size : sizes) take(size);
    intact();
    for (const held &b : blocks) posix_io::release(b.p);
}

} // namespace
