// pack_tool_test.cpp - pellor-pack as a user runs it: packages made from
// folders, read back by cabextract (an independent decoder) and by our own
// library through pellor-extract; a few refusals, one of each kind, end to
// end (the checks themselves are tested in process, row by row, in
// pack_library_test.cpp); runs stopped or fed changing files; the package's
// mode and name; reproducibility and dates; the older STUB CABINET OUTPUT
// form. The cabinet writer's folder split is tested directly, with a small
// block limit.
//
// Packages use the stubs built into pellor-pack; those cases skip when it
// was built without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cab_writer.h"
#include "folder_pool.h"
#include "cabwriter.h"
#include "icowriter.h"
#include "pellor_version.h"
#include "settings.h"
#include "stub_image.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using testfs::read_all;
using testfs::temp_dir;
using testfs::write_file;
typedef std::vector<uint8_t> bytes;

using testfs::run_tool;
using testfs::tool_result;
using testfs::shell_quote;

tool_result pack(const std::vector<std::string> &args, const std::string &env = "") {
    return run_tool(PELLOR_PACK, args, env);
}

// Bytes no compressor shrinks, for files whose size must hold.
bytes noise(size_t n, uint32_t seed) { return lcg_noise(n, seed); }

// Text with repeats near and far, like the files an installation carries.
bytes prose(size_t n, uint32_t seed) {
    static const char *const words[] = {"setup ", "install ", "the ", "file ", "Pellor ", "window ", "folder ",
                                        "cabinet ", "\r\n", "0x1f, ", "Windows ", "extract "};
    bytes b;
    while (b.size() < n) {
        seed = seed * 1103515245u + 12345u;
        const char *w = words[(seed >> 16) % 12];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

// x86 code: calls (E8) with relative targets among ordinary bytes.
bytes x86_code(size_t n, uint32_t seed) {
    bytes b = prose(n, seed);
    for (size_t i = 0; i + 5 < n; i += 23) {
        seed = seed * 1103515245u + 12345u;
        int32_t rel = (int32_t)(seed % 4096) - 2048;
        b[i] = 0xe8;
        memcpy(&b[i + 1], &rel, 4);
    }
    return b;
}

typedef std::map<std::string, bytes> files_t;

bool make_dir(const std::string &dir, const files_t &files) {
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    for (const auto &f : files)
        if (!write_file(dir + "/" + f.first, f.second)) return false;
    return true;
}

// What a folder holds, name by name (pellor-extract output, a cabextract
// scratch folder).
files_t dir_files(const std::string &dir) {
    files_t out;
    std::string cmd = "ls -A " + shell_quote(dir);
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out[name] = read_all(dir + "/" + name);
    }
    if (p) pclose(p);
    return out;
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A package that pellor-pack refused for want of its built-in stub skips.
#define SKIP_WITHOUT_STUB(result)                                                            \
    if ((result).status == 1 && (result).out.find("built without the") != std::string::npos) \
    GTEST_SKIP() << "pellor-pack was built without its stubs"

// ============================================================ round trips

struct content {
    const char *name;
    std::function<files_t()> files;
};

const content kContents[] = {
    {"empty_file", [] { return files_t{{"setup.exe", x86_code(5000, 1)}, {"empty.txt", {}}}; }},
    {"frame_boundaries",
     [] {
         // Files ending on, just before and just after 32 KiB frame edges,
         // back to back in one folder.
         return files_t{{"setup.exe", x86_code(32768, 2)}, {"b.bin", prose(32767, 3)},
                        {"c.bin", prose(32769, 4)}, {"d.bin", prose(65536, 5)}, {"e.bin", noise(1, 6)}};
     }},
    {"incompressible", [] { return files_t{{"setup.exe", noise(200000, 7)}, {"random.dat", noise(70001, 8)}}; }},
    {"long_runs",
     [] {
         return files_t{{"setup.exe", bytes(1 << 20, 0)}, {"ff.bin", bytes(300000, 0xff)},
                        {"mixed.bin", [] {
                              bytes b(200000, 'a');
                              for (size_t i = 0; i < b.size(); i += 1000) b[i] = 'b';
                              return b;
                          }()}};
     }},
    {"x86_code", [] { return files_t{{"setup.exe", x86_code(400000, 9)}, {"lib.dll", x86_code(150000, 10)}}; }},
    {"many_files",
     [] {
         files_t f{{"setup.exe", x86_code(3000, 11)}};
         for (int i = 0; i < 300; i++) f["file" + std::to_string(i) + ".txt"] = prose((size_t)(i * 37 % 2000), i);
         return f;
     }},
    {"names_outside_ascii",
     [] {
         return files_t{{"setup.exe", x86_code(2000, 12)}, {"r\xc3\xa9sum\xc3\xa9.txt", prose(100, 13)},
                        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", prose(200, 14)},
                        {"smile \xf0\x9f\x98\x80.txt", prose(300, 15)}};
     }},
};

const char *const kMethods[] = {"none", "mszip", "lzx:15", "lzx:18", "lzx:21"};

struct round_trip_case {
    const content *c;
    const char *method;
};

void PrintTo(const round_trip_case &r, std::ostream *os) { *os << r.c->name << "/" << r.method; }

class PackRoundTrip : public testing::TestWithParam<round_trip_case> {};

// Everything packed comes back byte for byte, under its own name, from
// cabextract and from our own library.
TEST_P(PackRoundTrip, ExtractsByteForByte) {
    const round_trip_case &p = GetParam();
    temp_dir t;
    files_t files = p.c->files();
    ASSERT_TRUE(make_dir(t.path + "/app", files));
    std::string pkg = t.path + "/app-setup.exe";
    tool_result r = pack({"-q", "-m", p.method, "--stub", "x64", "-o", pkg, t.path + "/app"});
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << "-q prints nothing";

    testfs::cabextract_result cx = testfs::cabextract_file(pkg);
    ASSERT_TRUE(cx.ok) << cx.log;
    ASSERT_EQ(cx.files.size(), files.size()) << cx.log;
    for (const auto &f : files) EXPECT_TRUE(cx.file(f.first) == f.second) << "cabextract: " << f.first;

    tool_result x = run_tool(PELLOR_EXTRACT, {pkg, t.path + "/out"});
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(dir_files(t.path + "/out") == files) << "pellor-extract";
}

std::vector<round_trip_case> round_trip_cases() {
    std::vector<round_trip_case> v;
    for (const content &c : kContents)
        for (const char *m : kMethods) v.push_back({&c, m});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const testing::TestParamInfo<round_trip_case> &i) {
                             std::string n = std::string(i.param.c->name) + "_" + i.param.method;
                             for (auto &c : n)
                                 if (c == ':') c = '_';
                             return n;
                         });

// Files given one by one, beside folders, are packed under their own names.
TEST(PackTool, PacksFilesAndFoldersTogether) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", {{"setup.exe", x86_code(3000, 1)}}));
    ASSERT_TRUE(make_dir(t.path + "/extra", {{"readme.txt", prose(500, 2)}}));
    std::string pkg = t.path + "/pkg.exe";
    tool_result r = pack({"-q", "-m", "mszip", "-o", pkg, t.path + "/app", t.path + "/extra/readme.txt"});
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    tool_result x = run_tool(PELLOR_EXTRACT, {pkg, t.path + "/out"});
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE((dir_files(t.path + "/out") == files_t{{"setup.exe", x86_code(3000, 1)}, {"readme.txt", prose(500, 2)}}));
}

// ============================================================== refusals

struct refusal {
    const char *name;
    // Lays out the inputs under `dir` and returns pellor-pack's arguments
    // after "-o dir/out.exe"; empty to skip the case here.
    std::function<std::vector<std::string>(const std::string &dir)> setup;
    int status;
    const char *says;
};

// Every file under dir with its bytes (relative names), symbolic links
// shown as such: what must be unchanged after a refusal.
std::map<std::string, bytes> snapshot(const std::string &dir) {
    std::map<std::string, bytes> out;
    std::string cmd = "cd " + shell_quote(dir) + " && find . -print0";
    FILE *p = popen(cmd.c_str(), "r");
    std::string name;
    int c;
    while (p && (c = fgetc(p)) != EOF) {
        if (c != 0) {
            name += (char)c;
            continue;
        }
        struct stat st;
        std::string full = dir + "/" + name;
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 24))
            out[name] = read_all(full);
        else
            out[name] = bytes{(uint8_t)(S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o')};
        name.clear();
    }
    if (p) pclose(p);
    return out;
}

std::vector<std::string> app_with(const std::string &dir, const files_t &files) {
    make_dir(dir + "/app", files);
    return {dir + "/app"};
}

bool sparse(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, (off_t)size) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

const files_t kSetup = {{"setup.exe", bytes(100, 'x')}};

files_t with_setup(files_t f) {
    f.insert(kSetup.begin(), kSetup.end());
    return f;
}

// A folder with setup.exe alone, these arguments before it.
std::function<std::vector<std::string>(const std::string &)> args_first(std::vector<std::string> first) {
    return [first](const std::string &d) {
        std::vector<std::string> a = app_with(d, kSetup);
        a.insert(a.begin(), first.begin(), first.end());
        return a;
    };
}

// A folder with these files, these arguments before it.
std::function<std::vector<std::string>(const std::string &)> files_and(files_t files, std::vector<std::string> first) {
    return [files, first](const std::string &d) {
        std::vector<std::string> a = app_with(d, files);
        a.insert(a.begin(), first.begin(), first.end());
        return a;
    };
}

const refusal kRefusals[] = {
    {"no_setup_exe", [](const std::string &d) { return app_with(d, {{"install.exe", bytes(10, 'i')}}); }, 1,
     "no setup.exe among the files"},
    {"device_name", [](const std::string &d) { return app_with(d, with_setup({{"con.txt", bytes(3, 'c')}})); }, 1,
     "con.txt: the stub refuses this name"},
    {"subfolder",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         make_dir(d + "/app/docs", {{"guide.txt", bytes(3, 'g')}});
         return a;
     },
     1, "is a folder inside"},
    {"missing_input", [](const std::string &d) { return std::vector<std::string>{d + "/nothing-here"}; }, 1,
     "No such file or directory"},
    // A pipe where a file is read whole must not block the run.
    {"icon_is_a_pipe",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         (void)!mkfifo((d + "/app.ico").c_str(), 0644);
         a.insert(a.begin(), {"--icon", d + "/app.ico"});
         return a;
     },
     1, "app.ico: not a regular file"},
    {"output_is_an_input",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, with_setup({{"out.exe", bytes(10, 'o')}}));
         (void)!symlink("app/out.exe", (d + "/out.exe").c_str());
         return a;
     },
     1, "is also an input"},
    {"output_is_the_stub",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/out.exe", bytes(10, 's'));
         a.insert(a.begin(), {"--stub", d + "/out.exe"});
         return a;
     },
     1, "is also an input"},
    {"temporary_file_named",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/.pellor-pack-Ab12Cd", bytes(10, 't'));
         a.push_back(d + "/.pellor-pack-Ab12Cd");
         return a;
     },
     1, ".pellor-pack-Ab12Cd: a temporary file of pellor-pack"},
    {"output_name_too_long",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         a.insert(a.begin(), {"-o", d + "/" + std::string(252, 'n') + ".exe"});
         return a;
     },
     1, "File name too long"},
    {"stub_not_a_stub",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/stub.exe", bytes(1000, 'M'));
         a.insert(a.begin(), {"--stub", d + "/stub.exe"});
         return a;
     },
     1, "not a Pellor stub"},
    {"stub_changed_after_its_build",
     [](const std::string &d) {
         const char *stub = getenv("PELLOR_STUB_X64");
         if (!stub || !*stub) return std::vector<std::string>{};
         bytes s = read_all(stub);
         s.insert(s.end(), 512, 0); // as a signature would
         write_file(d + "/signed.exe", s);
         std::vector<std::string> a = app_with(d, kSetup);
         a.insert(a.begin(), {"--stub", d + "/signed.exe"});
         return a;
     },
     1, "sign the finished package instead"},
    {"unknown_method", args_first({"-m", "lzx:22"}), 2, "unknown method \"lzx:22\""},
    {"unknown_option", args_first({"--fastest"}), 2, "unknown option --fastest"},
    {"threads_zero", args_first({"-j", "0"}), 2, "-j 0: give a number of threads, 1 to 256"},
    {"threads_too_many", args_first({"-j257"}), 2, "-j 257: give a number of threads, 1 to 256"},
    {"threads_not_a_number", args_first({"-j", "2x"}), 2, "-j 2x: give a number of threads, 1 to 256"},
    {"threads_missing",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         a.push_back("-j");
         return a;
     },
     2, "-j needs a number of threads, 1 to 256"},
    {"output_exists",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/out.exe", bytes(10, 'o'));
         return a;
     },
     1, "out.exe exists; give -f (--force) to replace it"},
    {"fast_with_mszip", args_first({"-m", "mszip", "--fast"}), 2, "--fast chooses LZX's level; mszip has one level"},
    {"icon_not_an_ico",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/app.ico", icow::png(32, 0xff0000));
         a.insert(a.begin(), {"--icon", d + "/app.ico"});
         return a;
     },
     1, "app.ico: not an icon file (.ico)"},
    {"icon_missing",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         a.insert(a.begin(), {"--icon", d + "/none.ico"});
         return a;
     },
     1, "none.ico: No such file or directory"},
    {"icon_damaged",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         write_file(d + "/app.ico", icow::ico({{48, icow::bitmap(32, 32, 0xff0000)}}));
         a.insert(a.begin(), {"--icon", d + "/app.ico"});
         return a;
     },
     1, "app.ico: image 1 (48x48) holds a 32x32 bitmap"},
    {"version_not_four_numbers", args_first({"--version-info", "FileVersion=2.1"}),
     1, "FileVersion \"2.1\" is not four numbers from 0 to 65535"},
    {"version_unknown_key", args_first({"--version-info", "Product=Demo"}), 1, "unknown key \"Product\""},
    {"manifest_unknown_level", args_first({"--manifest", "admin"}),
     1, "--manifest \"admin\": give asInvoker, highestAvailable or requireAdministrator"},
    {"bad_source_date_epoch", args_first({"SOURCE_DATE_EPOCH=yesterday"}), 2, "SOURCE_DATE_EPOCH"},
    // What the package runs: one refusal of each kind (pack_library_test.cpp
    // has the checks row by row).
    {"run_missing_without_setup_exe", files_and({{"readme.txt", bytes(3, 'r')}}, {"--run", "app.msi"}), 1,
     "--run app.msi: no such file among the files"},
    {"run_batch_file", files_and(with_setup({{"install.cmd", bytes(3, 'c')}}), {"--run", "install.cmd"}), 1,
     "--run install.cmd: a batch file would run through cmd.exe"},
    {"run_script", files_and(with_setup({{"install.ps1", bytes(3, 'p')}}), {"--run", "install.ps1"}), 1,
     "runs nothing else (no scripts)"},
    {"run_directory_part", args_first({"--run", "bin/app.exe"}), 1, "(it holds a directory part)"},
    {"run_given_twice", args_first({"--run", "setup.exe", "--run", "setup.exe"}), 1, "--run is given twice"},
    {"run_without_a_value",
     [](const std::string &d) {
         std::vector<std::string> a = app_with(d, kSetup);
         a.push_back("--run");
         return a;
     },
     2, "--run needs the file of the package to start"},
    {"args_not_utf8", args_first({"--args", "/dir=C:\\caf\xe9"}), 1, "--args is not valid UTF-8"},
    {"args_too_long", args_first({"--args", std::string(SETTINGS_MAX_ARGUMENTS + 1, 'x')}), 1,
     "past the 8,192 the stub takes"},
};

void PrintTo(const refusal &r, std::ostream *os) { *os << r.name; }

class PackRefusal : public testing::TestWithParam<refusal> {};

// Each problem is named with the file it concerns and what to do; nothing
// is written (no package, no temporary file) and the inputs stay as they
// were.
TEST_P(PackRefusal, WritesNothingAndLeavesTheInputs) {
    const refusal &c = GetParam();
    temp_dir t;
    std::vector<std::string> args = c.setup(t.path);
    if (args.empty()) GTEST_SKIP() << "cannot set this case up here";
    std::string env;
    if (args[0].compare(0, 18, "SOURCE_DATE_EPOCH=") == 0) {
        env = args[0];
        args.erase(args.begin());
    }
    args.insert(args.begin(), {"-o", t.path + "/out.exe"});
    auto before = snapshot(t.path);
    tool_result r = pack(args, env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_TRUE(snapshot(t.path) == before) << "the inputs or the output folder changed:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

// A name long enough to pass Windows' path limit under a typical temporary
// folder is packed, with a warning that says why it may fail there.
TEST(PackTool, WarnsOfLongPaths) {
    temp_dir t;
    std::string long_name = std::string(200, 'n') + ".txt";
    ASSERT_TRUE(make_dir(t.path + "/app", with_setup({{long_name, bytes(5, 'l')}})));
    tool_result r = pack({"-o", t.path + "/out.exe", t.path + "/app"});
    SKIP_WITHOUT_STUB(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning: " + t.path + "/app/" + long_name + ": extracted under a typical temporary folder"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(exists(t.path + "/out.exe"));
}

// A link in a folder given is packed as what it points to; one that leads
// out of the folder gets a warning naming both, one inside it none.
TEST(PackTool, WarnsOfLinksLeadingOutOfAFolder) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", with_setup({{"inside.txt", bytes(4, 'i')}})));
    write_file(t.path + "/secret.txt", bytes(6, 's'));
    ASSERT_EQ(symlink("../secret.txt", (t.path + "/app/outside.txt").c_str()), 0);
    ASSERT_EQ(symlink("inside.txt", (t.path + "/app/again.txt").c_str()), 0);
    tool_result r = pack({"-o", t.path + "/out.exe", t.path + "/app"});
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning: " + t.path + "/app/outside.txt is a link to " + t.path + "/secret.txt, outside " +
                         t.path + "/app/"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("again.txt is a link"), std::string::npos) << r.out;
    tool_result l = run_tool(PELLOR_EXTRACT, {"-l", t.path + "/out.exe"});
    EXPECT_NE(l.out.find("outside.txt"), std::string::npos) << l.out;
}

// Another run's temporary file in a folder given is left out with a
// warning, whatever its state; a name that only looks like one is packed.
TEST(PackTool, LeavesOutTemporaryFilesOfOtherRuns) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", with_setup({{".pellor-pack-Zz09aB", bytes(50, 't')},
                                                       {".pellor-pack-abc12", bytes(5, 'n')}})));
    tool_result r = pack({"-o", t.path + "/out.exe", t.path + "/app"});
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning: " + t.path + "/app/.pellor-pack-Zz09aB: a temporary file of pellor-pack"),
              std::string::npos)
        << r.out;
    tool_result l = run_tool(PELLOR_EXTRACT, {"-l", t.path + "/out.exe"});
    EXPECT_EQ(l.out.find("Zz09aB"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(".pellor-pack-abc12"), std::string::npos) << l.out;
}

// The temporary name is short whatever the output's, so an output name of
// the file system's longest, 255 bytes, works.
TEST(PackTool, WritesOutputNamesOf255Bytes) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", kSetup));
    std::string name = std::string(251, 'n') + ".exe";
    tool_result r = pack({"-q", "-o", t.path + "/" + name, t.path + "/app"});
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run_tool(PELLOR_EXTRACT, {"-l", t.path + "/" + name}).status, 0);
}

// ======================================================== a run in flight

// pellor-pack started in the background with its output in a pipe, with a
// umask and a file-size limit of its own when given.
struct background_pack {
    pid_t pid = -1;
    int out = -1;

    background_pack(const std::vector<std::string> &args, mode_t mask = 022, rlim_t size_limit = RLIM_INFINITY) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            umask(mask);
            struct rlimit rl = {size_limit, size_limit};
            if (size_limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &rl);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            std::vector<char *> argv = {(char *)PELLOR_PACK};
            for (const std::string &a : args) argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(PELLOR_PACK, argv.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
    }
    // Everything it wrote, then how it ended, as waitpid tells it.
    int wait(std::string &output) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) output.append(buf, (size_t)n);
        close(out);
        int st = -1;
        waitpid(pid, &st, 0);
        return st;
    }
};

// Waits until `path` is read (at most 60 s): the run is then past making
// its temporary file and in the middle of packing.
bool wait_for_reading(int inotify, int watch) {
    struct pollfd p = {inotify, POLLIN, 0};
    char buf[4096];
    return watch >= 0 && poll(&p, 1, 60000) == 1 && read(inotify, buf, sizeof buf) > 0;
}

// What a folder holds besides the inputs: nothing, after a run that failed.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    for (const auto &f : dir_files(dir)) v.push_back(f.first);
    return v;
}

// The package's mode is executable less the umask, as a linker's output.
TEST(PackTool, HonoursTheUmask) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", kSetup));
    const struct {
        mode_t umask, mode;
    } cases[] = {{022, 0755}, {077, 0700}, {002, 0775}};
    for (const auto &c : cases) {
        std::string out = t.path + "/" + std::to_string(c.umask) + ".exe", said;
        background_pack run({"-q", "--stub", "x64", "-o", out, t.path + "/app"}, c.umask);
        int st = run.wait(said);
        if (said.find("built without the") != std::string::npos) GTEST_SKIP() << said;
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
        struct stat s;
        ASSERT_EQ(stat(out.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
    }
}

// A big input: enough work after its first read for the test to act.
bool big_app(const std::string &dir) {
    return make_dir(dir + "/app", kSetup) && sparse(dir + "/app/big.bin", 16u << 20) &&
           mkdir((dir + "/out").c_str(), 0755) == 0;
}

struct stop_signal {
    const char *name;
    int number;
};

void PrintTo(const stop_signal &s, std::ostream *os) { *os << s.name; }

class PackInterrupted : public testing::TestWithParam<stop_signal> {};

// A run stopped by a signal takes its temporary file with it and ends by
// that signal.
TEST_P(PackInterrupted, RemovesItsTemporaryFile) {
    temp_dir t;
    ASSERT_TRUE(big_app(t.path));
    int in = inotify_init1(IN_CLOEXEC);
    int watch = inotify_add_watch(in, (t.path + "/app/big.bin").c_str(), IN_ACCESS);
    // On two threads: the signal reaches the thread that can remove the
    // file, whichever runs.
    background_pack run({"-q", "-j", "2", "--stub", "x64", "-o", t.path + "/out/pkg.exe", t.path + "/app"});
    bool reading = wait_for_reading(in, watch);
    close(in);
    if (reading) kill(run.pid, GetParam().number);
    std::string said;
    int st = run.wait(said);
    if (said.find("built without the") != std::string::npos) GTEST_SKIP() << said;
    ASSERT_TRUE(reading) << said;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == GetParam().number) << "status " << st << ": " << said;
    EXPECT_EQ(names_in(t.path + "/out"), std::vector<std::string>{});
}

const stop_signal kStopSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

INSTANTIATE_TEST_SUITE_P(Signals, PackInterrupted, testing::ValuesIn(kStopSignals),
                         [](const testing::TestParamInfo<stop_signal> &i) { return std::string(i.param.name); });

// Past the file-size limit the write fails: the run says so, ends with
// status 3 and leaves nothing.
TEST(PackTool, StopsCleanlyAtTheFileSizeLimit) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", with_setup({{"data.bin", noise(300000, 1)}})));
    ASSERT_EQ(mkdir((t.path + "/out").c_str(), 0755), 0);
    background_pack run({"-q", "-m", "none", "--stub", "x64", "-o", t.path + "/out/pkg.exe", t.path + "/app"}, 022,
                        100000);
    std::string said;
    int st = run.wait(said);
    if (said.find("built without the") != std::string::npos) GTEST_SKIP() << said;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << "status " << st << ": " << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;
    EXPECT_EQ(names_in(t.path + "/out"), std::vector<std::string>{});
}

struct torn_case {
    const char *name;
    std::function<bool(const std::string &path)> change; // given big.bin's path
    const char *says;
    const char *file = "big.bin"; // the file the run names
};

const torn_case kTornCases[] = {
    {"grows",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         bool ok = fd >= 0 && write(fd, "more", 4) == 4;
         if (fd >= 0) close(fd);
         return ok;
     },
     "16,777,216 bytes before, 16,777,220 now"},
    {"rewritten_in_place",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_WRONLY);
         bool ok = fd >= 0 && pwrite(fd, "new", 3, 1 << 20) == 3;
         if (fd >= 0) close(fd);
         return ok;
     },
     "its modification time moved"},
    {"shrinks", [](const std::string &p) { return truncate(p.c_str(), 8u << 20) == 0; },
     "16,777,216 bytes before, 8,388,608 now"},
    // setup.exe, read after big.bin, swapped for a pipe nobody writes to:
    // opening it must not wait for a writer.
    {"replaced_by_a_pipe",
     [](const std::string &p) {
         std::string setup = p.substr(0, p.rfind('/')) + "/setup.exe";
         return unlink(setup.c_str()) == 0 && mkfifo(setup.c_str(), 0644) == 0;
     },
     "it is no longer a regular file", "setup.exe"},
};

void PrintTo(const torn_case &c, std::ostream *os) { *os << c.name; }

class PackTorn : public testing::TestWithParam<torn_case> {};

// A file written to while it is read would go in torn: the run stops with
// status 3 and names it, and writes nothing.
TEST_P(PackTorn, StopsTheRun) {
    temp_dir t;
    ASSERT_TRUE(big_app(t.path));
    std::string big = t.path + "/app/big.bin";
    // An old modification time, so that a write now surely moves it.
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
    int in = inotify_init1(IN_CLOEXEC);
    int watch = inotify_add_watch(in, big.c_str(), IN_ACCESS);
    // One thread, so that reading goes at the coder's pace and the change
    // lands while the file is read (the library's tests change it at a
    // chosen moment on threads too).
    background_pack run(
        {"-q", "-j", "1", "-m", "mszip", "--stub", "x64", "-o", t.path + "/out/pkg.exe", t.path + "/app"});
    bool reading = wait_for_reading(in, watch);
    close(in);
    bool changed = reading && GetParam().change(big);
    std::string said;
    int st = run.wait(said);
    if (said.find("built without the") != std::string::npos) GTEST_SKIP() << said;
    ASSERT_TRUE(reading && changed) << said;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << "status " << st << ": " << said;
    EXPECT_NE(said.find(t.path + "/app/" + GetParam().file + " changed while it was packed (" + GetParam().says + ")"),
              std::string::npos)
        << said;
    EXPECT_EQ(names_in(t.path + "/out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PackTorn, testing::ValuesIn(kTornCases),
                         [](const testing::TestParamInfo<torn_case> &i) { return std::string(i.param.name); });

// ========================================================= reproducibility

// A 16-bit field of the cabinet header (cabfmt::hdr_set_id, hdr_folders),
// the cabinet found at the stub's SfxSize; -1 without one.
int header_field(const bytes &pkg, uint32_t field) {
    uint32_t cab;
    std::string error;
    if (!pe::package_cabinet(pkg, cab, error)) return -1;
    if ((uint64_t)cab + cabfmt::header_size > pkg.size()) return -1;
    return cabfmt::load_le16(&pkg[cab + field]);
}

// The same files, written in another order at another time, make the same
// package: sorted names, dates from the files, a set ID from the content.
TEST(PackTool, SameInputsGiveTheSamePackage) {
    temp_dir t;
    files_t files = {{"setup.exe", x86_code(50000, 1)}, {"b.txt", prose(40000, 2)}, {"a.dll", x86_code(30000, 3)}};
    ASSERT_EQ(mkdir((t.path + "/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t.path + "/two").c_str(), 0755), 0);
    for (auto it = files.begin(); it != files.end(); ++it) ASSERT_TRUE(write_file(t.path + "/one/" + it->first, it->second));
    for (auto it = files.rbegin(); it != files.rend(); ++it) ASSERT_TRUE(write_file(t.path + "/two/" + it->first, it->second));
    for (const auto &f : files)
        for (const char *d : {"/one/", "/two/"}) {
            struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (t.path + d + f.first).c_str(), ts, 0), 0);
        }
    for (const char *m : {"none", "mszip", "lzx:21"}) {
        tool_result a = pack({"-q", "-f", "-m", m, "-o", t.path + "/1.exe", t.path + "/one"});
        SKIP_WITHOUT_STUB(a);
        tool_result b = pack({"-q", "-f", "-m", m, "-o", t.path + "/2.exe", t.path + "/two"});
        ASSERT_EQ(a.status, 0) << a.out;
        ASSERT_EQ(b.status, 0) << b.out;
        EXPECT_TRUE(read_all(t.path + "/1.exe") == read_all(t.path + "/2.exe")) << m;
    }
    // Different content gives a different set ID.
    ASSERT_TRUE(write_file(t.path + "/one/b.txt", prose(40000, 99)));
    ASSERT_EQ(pack({"-q", "-m", "none", "-o", t.path + "/3.exe", t.path + "/one"}).status, 0);
    ASSERT_EQ(pack({"-q", "-m", "none", "-o", t.path + "/4.exe", t.path + "/two"}).status, 0);
    EXPECT_NE(header_field(read_all(t.path + "/3.exe"), cabfmt::hdr_set_id),
              header_field(read_all(t.path + "/4.exe"), cabfmt::hdr_set_id));
}

// A small reproducible package's cabinet, pinned: these inputs under
// SOURCE_DATE_EPOCH give these bytes (the cabinet after the stub: its size
// and CRC-32) whatever the build, the stub or the machine. A change to
// the writer or to our LZX compressor that alters them on purpose updates
// the pins; MSZIP is left out, its bytes are zlib's.
TEST(PackTool, ReproducesPinnedCabinets) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", {{"setup.exe", x86_code(60000, 21)},
                                           {"readme.txt", prose(30000, 22)},
                                           {"data.bin", noise(5000, 23)},
                                           {"empty.txt", {}},
                                           {"r\xc3\xa9sum\xc3\xa9.txt", prose(100, 24)}}));
    const struct {
        const char *method;
        size_t size;
        uint32_t crc;
    } pins[] = {
        {"none", 95301, 0xfe1c3260},
        {"lzx:15", 27303, 0x4b59317b},
        {"lzx:21", 27249, 0x4b66d7db},
    };
    // Below the size where folders are cut for threads, -j changes nothing.
    for (const auto &pin : pins) {
        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("-j ") + threads);
            std::string pkg = t.path + "/" + std::string(pin.method).replace(3, 1, "") + ".exe";
            tool_result r =
                pack({"-q", "-f", "-j", threads, "-m", pin.method, "--stub", "x64", "-o", pkg, t.path + "/app"},
                     "SOURCE_DATE_EPOCH=1700000000");
            SKIP_WITHOUT_STUB(r);
            ASSERT_EQ(r.status, 0) << r.out;
            bytes p = read_all(pkg);
            uint32_t at;
            std::string why;
            ASSERT_TRUE(pe::package_cabinet(p, at, why)) << why;
            bytes cab(p.begin() + at, p.end());
            EXPECT_EQ(cab.size(), pin.size) << pin.method;
            EXPECT_EQ(crc32(0, cab.data(), (uInt)cab.size()), pin.crc) << pin.method;
        }
    }
}

// Above 8 MiB, -j 2 codes folders of about equal size at once: two for
// LZX:17, four of about 128 windows for MSZIP's 32 KiB window. The package
// reads back through cabextract and is the same on every run; -j 1 keeps
// one folder.
TEST(PackTool, ThreadsCodeEvenFoldersTheSameEveryRun) {
    temp_dir t;
    files_t files = {{"setup.exe", x86_code(3u << 20, 1)}, {"a.txt", prose(3u << 20, 2)},
                     {"b.dll", x86_code(2u << 20, 3)}, {"c.txt", prose(1u << 20, 4)}};
    ASSERT_TRUE(make_dir(t.path + "/app", files));
    const struct {
        std::vector<std::string> m;
        int folders;
    } methods[] = {{{"-m", "mszip"}, 4}, {{"-m", "lzx:17", "--fast"}, 2}};
    for (const auto &mf : methods) {
        const std::vector<std::string> &m = mf.m;
        auto run = [&](const char *threads, const std::string &out) {
            std::vector<std::string> args = {"-q", "-f", threads, "--stub", "x64", "-o", t.path + "/" + out};
            args.insert(args.end(), m.begin(), m.end());
            args.push_back(t.path + "/app");
            return pack(args);
        };
        tool_result one = run("-j1", "one.exe");
        SKIP_WITHOUT_STUB(one);
        ASSERT_EQ(one.status, 0) << one.out;
        ASSERT_EQ(run("-j2", "two.exe").status, 0);
        ASSERT_EQ(run("-j2", "again.exe").status, 0);
        bytes two = read_all(t.path + "/two.exe");
        EXPECT_EQ(header_field(read_all(t.path + "/one.exe"), cabfmt::hdr_folders), 1) << m[1];
        EXPECT_EQ(header_field(two, cabfmt::hdr_folders), mf.folders) << m[1];
        EXPECT_TRUE(two == read_all(t.path + "/again.exe")) << m[1];
        testfs::cabextract_result cx = testfs::cabextract_file(t.path + "/two.exe");
        ASSERT_TRUE(cx.ok) << cx.log;
        for (const auto &f : files) EXPECT_TRUE(cx.file(f.first) == f.second) << m[1] << " " << f.first;
    }
}

// Dates are the files' modification times read as local time, or, with
// SOURCE_DATE_EPOCH, that one time (as UTC) for every file.
TEST(PackTool, StoresModificationTimesOrSourceDateEpoch) {
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", {{"setup.exe", bytes(10, 's')}, {"old.txt", bytes(5, 'o')}}));
    // 2024-02-29 08:15:30 UTC: 13:45:30 in UTC+5:30.
    struct timespec ts[2] = {{1709194530, 0}, {1709194530, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t.path + "/app/old.txt").c_str(), ts, 0), 0);
    // Before the DOS epoch: stored as its first day.
    struct timespec early[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t.path + "/app/setup.exe").c_str(), early, 0), 0);

    tool_result r = pack({"-q", "-o", t.path + "/local.exe", t.path + "/app"}, "TZ=IST-5:30");
    SKIP_WITHOUT_STUB(r);
    ASSERT_EQ(r.status, 0) << r.out;
    tool_result l = run_tool(PELLOR_EXTRACT, {"-l", t.path + "/local.exe"});
    EXPECT_NE(l.out.find("           5  2024-02-29 13:45:30  old.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("          10  1980-01-01 00:00:00  setup.exe"), std::string::npos) << l.out;

    // 2000-01-02 03:04:06 UTC, whatever the zone.
    r = pack({"-q", "-o", t.path + "/epoch.exe", t.path + "/app"}, "TZ=IST-5:30 SOURCE_DATE_EPOCH=946782246");
    ASSERT_EQ(r.status, 0) << r.out;
    l = run_tool(PELLOR_EXTRACT, {"-l", t.path + "/epoch.exe"});
    EXPECT_NE(l.out.find("           5  2000-01-02 03:04:06  old.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("          10  2000-01-02 03:04:06  setup.exe"), std::string::npos) << l.out;
}

// ================================================ options of the package

TEST(PackTool, ShowsItsVersion) {
    tool_result r = pack({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pellor-pack " PELLOR_VERSION "\n");
}

// --fast reaches the compressor: another folder, still extracted byte for
// byte by cabextract, and the summary names the level.
TEST(PackTool, FastChoosesLzxsFastLevel) {
    temp_dir t;
    files_t files = {{"setup.exe", x86_code(200000, 1)}, {"readme.txt", prose(300000, 2)}};
    ASSERT_TRUE(make_dir(t.path + "/app", files));
    tool_result best = pack({"--stub", "x64", "-o", t.path + "/best.exe", t.path + "/app"});
    SKIP_WITHOUT_STUB(best);
    ASSERT_EQ(best.status, 0) << best.out;
    tool_result fast = pack({"--fast", "--stub", "x64", "-o", t.path + "/fast.exe", t.path + "/app"});
    ASSERT_EQ(fast.status, 0) << fast.out;
    EXPECT_NE(fast.out.find(", lzx:21 fast, "), std::string::npos) << fast.out;
    EXPECT_NE(best.out.find(", lzx:21, "), std::string::npos) << best.out;
    EXPECT_FALSE(read_all(t.path + "/fast.exe") == read_all(t.path + "/best.exe"));
    testfs::cabextract_result cx = testfs::cabextract_file(t.path + "/fast.exe");
    ASSERT_TRUE(cx.ok) << cx.log;
    for (const auto &f : files) EXPECT_TRUE(cx.file(f.first) == f.second) << f.first;
    EXPECT_EQ(pack({"--fast", "--best", "-o", t.path + "/x.exe", t.path + "/app"}).status, 2);
}

// An existing output is replaced only with -f, in both forms; never an
// input, even with -f.
TEST(PackTool, ReplacesAnExistingOutputOnlyWithForce) {
    const char *stub = getenv("PELLOR_STUB_X64");
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", {{"setup.exe", bytes(100, 's')}}));
    ASSERT_TRUE(make_dir(t.path + "/cab", {}));
    cabw::cabinet cab = cabw::single_folder({{"setup.exe", bytes(100, 's')}});
    ASSERT_TRUE(write_file(t.path + "/cab/app.cab", cabw::write(cab)));
    const std::string out = t.path + "/out.exe";
    struct {
        const char *form;
        std::vector<std::string> args;
    } forms[] = {
        {"files", {"-q", "-o", out, t.path + "/app"}},
        {"older form", {stub ? stub : "", t.path + "/cab/app.cab", out}},
    };
    for (const auto &form : forms) {
        if (form.args[0].empty()) continue; // no stub file for the older form
        ASSERT_TRUE(write_file(out, bytes(10, 'o')));
        tool_result r = pack(form.args);
        SKIP_WITHOUT_STUB(r);
        EXPECT_EQ(r.status, 1) << form.form << ": " << r.out;
        EXPECT_NE(r.out.find(out + " exists; give -f (--force) to replace it"), std::string::npos) << r.out;
        EXPECT_TRUE(read_all(out) == bytes(10, 'o')) << form.form;
        std::vector<std::string> forced = form.args;
        forced.insert(forced.begin(), "-f");
        r = pack(forced);
        EXPECT_EQ(r.status, 0) << form.form << ": " << r.out;
        tool_result x = run_tool(PELLOR_EXTRACT, {"-l", out});
        EXPECT_EQ(x.status, 0) << form.form << ": " << x.out;
    }
    tool_result r = pack({"-f", "-o", t.path + "/app/setup.exe", t.path + "/app"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is also an input"), std::string::npos) << r.out;
}

// A package with an icon, version information and a manifest reads back
// (pellor-pack's own check, cabextract, pellor-extract), is the same from
// the same inputs and options in any order, and carries the resources;
// without those options the package starts with the stub exactly as built.
TEST(PackTool, BrandedPackagesReadBackAndReproduce) {
    temp_dir t;
    files_t files = {{"setup.exe", x86_code(40000, 1)}, {"readme.txt", prose(5000, 2)}};
    ASSERT_TRUE(make_dir(t.path + "/app", files));
    ASSERT_TRUE(write_file(t.path + "/app.ico", icow::ico({{16, icow::bitmap(16, 32, 0xff0000)},
                                                           {32, icow::bitmap(32, 8, 0x00ff00)},
                                                           {256, icow::png(256, 0x0000ff)}})));
    for (const char *which : {"x86", "x64"}) {
        std::vector<std::string> options = {"--icon", t.path + "/app.ico", "--version-info", "FileVersion=1.2.3.4",
                                            "--version-info", "ProductName=Demo", "--manifest", "asInvoker"};
        std::vector<std::string> reordered = {"--manifest", "asInvoker", "--version-info", "productname=Demo",
                                              "--version-info", "FileVersion=1.2.3.4", "--icon", t.path + "/app.ico"};
        std::string a = t.path + "/a-" + which + ".exe", b = t.path + "/b-" + which + ".exe",
                    plain = t.path + "/plain-" + which + ".exe";
        auto with = [&](std::vector<std::string> opts, const std::string &out) {
            opts.insert(opts.end(), {"-q", "--stub", which, "-o", out, t.path + "/app"});
            return pack(opts, "SOURCE_DATE_EPOCH=1700000000");
        };
        tool_result ra = with(options, a);
        SKIP_WITHOUT_STUB(ra);
        ASSERT_EQ(ra.status, 0) << ra.out;
        ASSERT_EQ(with(reordered, b).status, 0);
        ASSERT_EQ(with({}, plain).status, 0);
        bytes pa = read_all(a), pplain = read_all(plain);
        EXPECT_TRUE(pa == read_all(b)) << which << ": the same options in another order";

        pe::image img;
        std::string error;
        ASSERT_TRUE(pe::parse(pa, img, error)) << error;
        uint32_t stub_size;
        ASSERT_TRUE(pe::package_cabinet(pa, stub_size, error)) << error;
        EXPECT_EQ(std::string((const char *)&pa[stub_size], 4), "MSCF") << which;
        std::set<uint32_t> types;
        for (const pe::resource &r : img.resources) types.insert(r.type);
        EXPECT_EQ(types, (std::set<uint32_t>{3, 14, 16, 24})) << which;
        // The cabinets are the same; only the stub before them differs.
        bytes cab_a(pa.begin() + stub_size, pa.end());
        uint32_t plain_size;
        ASSERT_TRUE(pe::package_cabinet(pplain, plain_size, error)) << error;
        EXPECT_TRUE(cab_a == bytes(pplain.begin() + plain_size, pplain.end())) << which;
        const char *built = getenv(which == std::string("x86") ? "PELLOR_STUB_X86" : "PELLOR_STUB_X64");
        if (built && *built) {
            EXPECT_TRUE(bytes(pplain.begin(), pplain.begin() + plain_size) == read_all(built))
                << which << ": the default package starts with the stub exactly as built";
        }

        testfs::cabextract_result cx = testfs::cabextract_file(a);
        ASSERT_TRUE(cx.ok) << cx.log;
        for (const auto &f : files) EXPECT_TRUE(cx.file(f.first) == f.second) << f.first;
        tool_result x = run_tool(PELLOR_EXTRACT, {a, t.path + "/out-" + which});
        ASSERT_EQ(x.status, 0) << x.out;
        EXPECT_TRUE(dir_files(t.path + "/out-" + which) == files);
    }
}

// ============================================================== settings

// A package's stub and its settings resources (RT_RCDATA 1, any language).
struct package_stub {
    bytes stub, cabinet;
    std::vector<bytes> settings;
};

package_stub split_package(const bytes &pkg) {
    package_stub p;
    uint32_t at = 0;
    std::string error;
    pe::image img;
    EXPECT_TRUE(pe::package_cabinet(pkg, at, error, &img)) << error;
    if (at > pkg.size()) return p;
    p.stub.assign(pkg.begin(), pkg.begin() + at);
    p.cabinet.assign(pkg.begin() + at, pkg.end());
    for (const pe::resource *r : pe::find_resources(img, SETTINGS_RESOURCE_TYPE, SETTINGS_RESOURCE_NAME))
        p.settings.push_back(r->data);
    return p;
}

std::u16string text_of(const uint8_t *p, uint32_t units) {
    std::u16string s;
    for (uint32_t i = 0; i < units; i++) s.push_back((char16_t)(p[2 * i] | p[2 * i + 1] << 8));
    return s;
}

struct settings_case {
    const char *name;
    std::vector<std::string> options;
    uint16_t flags;
    std::u16string program, arguments; // as the stub reads them; no program: setup.exe
    bool msi = false;
};

const settings_case kSettingsCases[] = {
    // The name as stored, however --run spells it.
    {"run_msi", {"--run", "app.MSI"}, 0, u"App.msi", u"", true},
    {"run_exe_with_arguments", {"--run", "tool.exe", "--args", "/S /D=C:\\Program Files\\App"}, 0, u"tool.exe",
     u"/S /D=C:\\Program Files\\App"},
    {"arguments_outside_ascii", {"--args", "/name=\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"}, 0, u"",
     u"/name=\u00e9t\u00e9 \U0001F600"},
    {"empty_arguments", {"--args", ""}, 0, u"", u""},
    {"pass_args", {"--pass-args"}, SETTING_PASS_ARGUMENTS, u"", u""},
    {"exit_code", {"--exit-code"}, SETTING_EXIT_CODE, u"", u""},
    {"no_message_boxes", {"--no-message-boxes", "--exit-code"}, SETTING_NO_MESSAGE_BOXES | SETTING_EXIT_CODE, u"", u""},
    {"start_in_work_dir", {"--start-in-work-dir"}, SETTING_START_IN_WORK_DIR, u"", u""},
    {"wait_all", {"--wait-all"}, SETTING_WAIT_FOR_ALL, u"", u""},
    {"everything",
     {"--wait-all", "--run", "App.msi", "--start-in-work-dir", "--args", "/qn", "--no-message-boxes", "--pass-args",
      "--exit-code"},
     SETTINGS_KNOWN_FLAGS, u"App.msi", u"/qn", true},
};

void PrintTo(const settings_case &c, std::ostream *os) { *os << c.name; }

class PackSettings : public testing::TestWithParam<settings_case> {};

// Each option lands in the stub's one settings resource, which reads back
// as the stub reads it; the cabinet is the one a package without options
// has, and that package carries no settings and the stub exactly as built.
TEST_P(PackSettings, LandInTheStubAlone) {
    const settings_case &c = GetParam();
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/app", {{"setup.exe", x86_code(3000, 1)},
                                           {"App.msi", prose(2000, 2)},
                                           {"tool.exe", x86_code(1000, 3)}}));
    const std::string plain = t.path + "/plain.exe", with = t.path + "/with.exe";
    tool_result p = pack({"-q", "-m", "mszip", "-o", plain, t.path + "/app"});
    SKIP_WITHOUT_STUB(p);
    ASSERT_EQ(p.status, 0) << p.out;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-q", "-m", "mszip", "-o", with, t.path + "/app"});
    tool_result r = pack(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    package_stub before = split_package(read_all(plain)), after = split_package(read_all(with));
    EXPECT_TRUE(before.settings.empty());
    const char *built = getenv("PELLOR_STUB_X86");
    if (built && *built) {
        EXPECT_TRUE(before.stub == read_all(built)) << "the stub exactly as built";
    }
    EXPECT_TRUE(after.cabinet == before.cabinet);
    ASSERT_EQ(after.settings.size(), 1u);
    const bytes &res = after.settings[0];
    RunSettings s;
    ASSERT_TRUE(ReadSettings(res.data(), (uint32_t)res.size(), &s));
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.msi, c.msi);
    EXPECT_TRUE(text_of(s.program, s.program_units) == c.program);
    EXPECT_TRUE(text_of(s.arguments, s.argument_units) == c.arguments);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackSettings, testing::ValuesIn(kSettingsCases),
                         [](const testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// ============================================================= older form

// STUB CABINET OUTPUT: a cabinet made by another tool, with the same checks
// on its names, read back before it is written.
TEST(PackTool, OlderFormChecksTheCabinetsNames) {
    const char *stub = getenv("PELLOR_STUB_X64");
    if (!stub || !*stub) GTEST_SKIP() << "PELLOR_STUB_X64 not set";
    temp_dir t;
    ASSERT_TRUE(make_dir(t.path + "/small", {{"setup.exe", bytes(100, 's')}, {"a.txt", prose(1000, 1)}}));
    // gcab stores the folder part of the names it is given.
    ASSERT_EQ(system(("cd " + shell_quote(t.path) + " && gcab -c -z with-dirs.cab small/setup.exe small/a.txt && cd small && "
                      "gcab -c -z ../good.cab setup.exe a.txt")
                         .c_str()),
              0);
    std::string good = t.path + "/good.cab", dirs = t.path + "/with-dirs.cab";
    std::string stub_copy = t.path + "/stub.exe";
    ASSERT_TRUE(write_file(stub_copy, read_all(stub)));

    tool_result ok = pack({stub_copy, good, t.path + "/pkg.exe"});
    ASSERT_EQ(ok.status, 0) << ok.out;
    tool_result x = run_tool(PELLOR_EXTRACT, {t.path + "/pkg.exe", t.path + "/out"});
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(read_all(t.path + "/out/a.txt"), prose(1000, 1));

    // A name in a code page, unflagged, as older tools store it: the stub
    // reads it through the user's code page, so it is no reason to refuse.
    cabw::cabinet latin1 = cabw::single_folder({{"setup.exe", bytes(100, 's')}, {"caf\xe9.txt", bytes(5, 'c')}});
    ASSERT_TRUE(write_file(t.path + "/latin1.cab", cabw::write(latin1)));
    tool_result l = pack({stub_copy, t.path + "/latin1.cab", t.path + "/latin1.exe"});
    EXPECT_EQ(l.status, 0) << l.out;

    // A folder whose data would start one byte past where the stub can seek,
    // counting the stub before the cabinet.
    bytes far = cabw::write(cabw::single_folder({{"setup.exe", bytes(100, 's')}}));
    uint32_t start = (uint32_t)(pcomp::max_seek_position - read_all(stub).size() + 1);
    cabfmt::store_le32(&far[cabfmt::header_size + cabfmt::fol_data_at], start);
    ASSERT_TRUE(write_file(t.path + "/far.cab", far));

    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{stub_copy, dirs, t.path + "/no.exe"}, "\"small\\setup.exe\": the stub refuses this name"},
        {{stub_copy, t.path + "/far.cab", t.path + "/no.exe"}, "where the stub cannot seek"},
        {{stub_copy, good, good}, "is also an input"},
        {{stub_copy, good, stub_copy}, "is also an input"},
    };
    auto before = snapshot(t.path);
    for (const auto &c : cases) {
        tool_result r = pack(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_TRUE(snapshot(t.path) == before) << c.args[2];
    }
}

// The older form takes the settings too: --run names a file of the
// cabinet's list, under the name the cabinet stores, and the cabinet then
// needs no setup.exe.
TEST(PackTool, OlderFormTakesTheSettings) {
    const char *stub = getenv("PELLOR_STUB_X64");
    if (!stub || !*stub) GTEST_SKIP() << "PELLOR_STUB_X64 not set";
    temp_dir t;
    bytes cab = cabw::write(cabw::single_folder({{"App.msi", prose(2000, 1)}, {"readme.txt", prose(100, 2)}}));
    ASSERT_TRUE(write_file(t.path + "/app.cab", cab));
    const std::string out = t.path + "/pkg.exe";
    tool_result r = pack({"--run", "app.msi", "--args", "/qn", "--exit-code", stub, t.path + "/app.cab", out});
    ASSERT_EQ(r.status, 0) << r.out;
    package_stub p = split_package(read_all(out));
    EXPECT_TRUE(p.cabinet == cab);
    ASSERT_EQ(p.settings.size(), 1u);
    RunSettings s;
    ASSERT_TRUE(ReadSettings(p.settings[0].data(), (uint32_t)p.settings[0].size(), &s));
    EXPECT_EQ(s.flags, SETTING_EXIT_CODE);
    EXPECT_TRUE(text_of(s.program, s.program_units) == u"App.msi");
    EXPECT_TRUE(text_of(s.arguments, s.argument_units) == u"/qn");
    EXPECT_EQ(run_tool(PELLOR_EXTRACT, {"-t", out}).status, 0);

    const struct {
        std::vector<std::string> options;
        const char *says;
    } refused[] = {
        {{"--exit-code"}, "no setup.exe among the cabinet's names"},
        {{"--run", "setup.exe"}, "--run setup.exe: no such file among the cabinet's names"},
    };
    for (const auto &c : refused) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {stub, t.path + "/app.cab", t.path + "/no.exe"});
        tool_result n = pack(args);
        EXPECT_EQ(n.status, 1) << n.out;
        EXPECT_NE(n.out.find(c.says), std::string::npos) << n.out;
        EXPECT_FALSE(exists(t.path + "/no.exe"));
    }
}

// ============================================================ the writer

// The cabinet in memory, where the writer appends and writes back; the
// `base` bytes before it (the stub's) are not kept.
struct memory_sink : pcomp::cab_sink {
    uint64_t base = 0;
    bytes b;
    bool append(const uint8_t *p, size_t n) override {
        b.insert(b.end(), p, p + n);
        return true;
    }
    bool write_at(uint64_t pos, const uint8_t *p, size_t n) override {
        if (pos < base || pos - base + n > b.size()) return false;
        memcpy(&b[pos - base], p, n);
        return true;
    }
};

pcomp::method method_of(pcomp::method::kind_t kind, unsigned window_bits = 21) {
    pcomp::method m;
    m.kind = kind;
    m.window_bits = window_bits;
    return m;
}

// Folders end before they pass the block limit (65,535 in a package; 3
// here), whole files in each, and every file reads back from both readers.
TEST(CabinetWriter, SplitsFoldersAtTheBlockLimit) {
    const uint32_t frame = pcomp::frame_size;
    std::vector<std::pair<std::string, bytes>> files = {
        {"a.bin", prose(frame * 2 + 100, 1)},   // 3 blocks
        {"b.bin", prose(frame - 100, 2)},       // would make a 4th: next folder
        {"c.bin", {}},                          // empty, still in b's folder
        {"d.bin", prose(frame * 3, 3)},         // exactly 3 blocks: its own folder
        {"e.bin", prose(10, 4)},
    };
    const struct {
        const char *name;
        pcomp::method m;
    } methods[] = {{"none", method_of(pcomp::method::none)},
                   {"mszip", method_of(pcomp::method::mszip)},
                   {"lzx:16", method_of(pcomp::method::lzx, 16)}};
    for (const auto &mc : methods) {
        const char *m = mc.name;
        std::vector<pcomp::cab_entry> entries;
        for (const auto &nf : files) {
            pcomp::cab_entry e;
            e.name = nf.first;
            e.size = (uint32_t)nf.second.size();
            entries.push_back(e);
        }
        memory_sink out;
        pcomp::cab_writer w(out, 0, entries, 3);
        std::string error;
        ASSERT_TRUE(w.start(mc.m, error)) << error;
        for (const auto &nf : files) {
            w.begin_file();
            ASSERT_TRUE(w.data(nf.second.data(), nf.second.size()));
        }
        ASSERT_TRUE(w.finish(0x1234, error)) << error;

        const bytes &cab = out.b;
        cabfmt::layout l;
        ASSERT_TRUE(cabfmt::read_layout(cab.data(), cab.size(), l));
        unsigned folders = l.n_folders;
        for (unsigned i = 0; i < folders; i++) {
            const uint8_t *e = cabfmt::folder_entry(cab.data(), cab.size(), l, i);
            ASSERT_TRUE(e);
            EXPECT_LE(cabfmt::load_le16(e + cabfmt::fol_blocks), 3u) << m << " folder " << i;
        }
        // Every file stays whole in one folder: b.bin cannot join a.bin's.
        EXPECT_GT(folders, 1u) << m;

        temp_dir t;
        std::string path = t.path + "/split.cab";
        ASSERT_TRUE(write_file(path, cab));
        testfs::cabextract_result cx = testfs::cabextract_file(path);
        ASSERT_TRUE(cx.ok) << cx.log;
        tool_result x = run_tool(PELLOR_EXTRACT, {path, t.path + "/out"});
        ASSERT_EQ(x.status, 0) << x.out;
        for (const auto &nf : files) {
            EXPECT_TRUE(cx.file(nf.first) == nf.second) << m << " cabextract " << nf.first;
            EXPECT_TRUE(read_all(t.path + "/out/" + nf.first) == nf.second) << m << " ours " << nf.first;
        }
    }
}

// A folder must start where the stub can seek to, counting the stub before
// the cabinet: the writer stops at the first one that does not, one byte
// past the bound, and takes one exactly at it.
TEST(CabinetWriter, CountsTheStubInTheSeekLimit) {
    std::vector<pcomp::cab_entry> entries(2);
    entries[0].name = "a.bin";
    entries[1].name = "b.bin";
    // Two folders of one block each.
    entries[0].size = entries[1].size = 20000;
    const bytes data(20000, 'd');
    auto write = [&](memory_sink &out, std::string &error, bool &second_taken) {
        pcomp::cab_writer w(out, out.base, entries, 1);
        if (!w.start(method_of(pcomp::method::none), error)) return false;
        w.begin_file();
        w.data(data.data(), data.size());
        w.begin_file();
        second_taken = w.data(data.data(), data.size());
        return w.finish(0, error);
    };
    memory_sink at0;
    std::string error;
    bool taken;
    ASSERT_TRUE(write(at0, error, taken)) << error;
    cabfmt::layout l;
    ASSERT_TRUE(cabfmt::read_layout(at0.b.data(), at0.b.size(), l));
    const uint8_t *e = cabfmt::folder_entry(at0.b.data(), at0.b.size(), l, 1);
    ASSERT_TRUE(e);
    uint64_t second = cabfmt::load_le32(e + cabfmt::fol_data_at);
    ASSERT_EQ(second, at0.b.size() - cabfmt::data_header_size - data.size()) << "the second folder's start";

    for (uint64_t base : {pcomp::max_seek_position - second, pcomp::max_seek_position - second + 1}) {
        memory_sink out;
        out.base = base;
        bool fits = base + second <= pcomp::max_seek_position;
        error.clear();
        EXPECT_EQ(write(out, error, taken), fits) << base;
        EXPECT_EQ(taken, fits) << "data() stops at once";
        if (!fits) {
            EXPECT_NE(error.find("past 2 GiB into the package (stub included)"), std::string::npos) << error;
        }
    }
}

// A file larger than a folder holds cannot be planned.
TEST(CabinetWriter, RefusesAFileLargerThanAFolder) {
    std::vector<pcomp::cab_entry> entries(2);
    entries[0].size = 10;
    entries[1].size = 3 * pcomp::frame_size + 1;
    std::vector<uint16_t> folder_of;
    EXPECT_FALSE(pcomp::plan_folders(entries, 3, folder_of));
    entries[1].size = 3 * pcomp::frame_size;
    ASSERT_TRUE(pcomp::plan_folders(entries, 3, folder_of));
    EXPECT_EQ(folder_of, (std::vector<uint16_t>{0, 1}));
}


// ================================================== the writer on threads

// Folders for threads: how many for an input, and which files go to which
// (about equal bytes, at file boundaries, none empty, none over the limit).
TEST(CabinetWriter, PlansEvenFoldersForThreads) {
    const uint64_t MiB = 1u << 20;
    // A window of 0 stands for a large one; a small window (bytes) takes
    // folders of 128 windows, 4 MiB at least.
    const struct {
        uint64_t total;
        unsigned threads;
        uint32_t window;
        unsigned folders;
    } counts[] = {
        {8 * MiB - 1, 2, 0, 1},       {8 * MiB, 2, 0, 2},           {8 * MiB, 1, 0, 1},
        {12 * MiB, 4, 0, 3},          {64 * MiB, 2, 0, 2},          {77 * MiB, 2, 0, 4},
        {1024 * MiB, 2, 0, 32},       {1024 * MiB, 3, 0, 33},       {77 * MiB, 2, 2 * MiB, 4},
        {77 * MiB, 2, 256 * 1024, 4}, {77 * MiB, 2, 128 * 1024, 6}, {77 * MiB, 2, 32 * 1024, 20},
        {77 * MiB, 3, 32 * 1024, 21}, {8 * MiB, 2, 32 * 1024, 2},   {77 * MiB, 1, 32 * 1024, 1},
    };
    for (const auto &c : counts) {
        pcomp::parallel par;
        par.threads = c.threads;
        EXPECT_EQ(pcomp::parallel_folders(c.total, par, c.window), c.folders)
            << c.total << " on " << c.threads << ", window " << c.window;
    }

    const struct {
        std::vector<uint32_t> sizes;
        unsigned max_blocks, parts;
        std::vector<uint16_t> folder_of;
    } plans[] = {
        {{10, 10, 10, 10}, 9, 2, {0, 0, 1, 1}},
        {{10, 10, 10, 10}, 9, 4, {0, 1, 2, 3}},
        {{1, 30, 1, 1, 1}, 9, 2, {0, 0, 1, 1, 1}},
        // An empty file stays with the one before it.
        {{10, 0, 10}, 9, 2, {0, 0, 1}},
        // A large file takes a folder alone, and no folder is left empty.
        {{1, 100, 1}, 9, 3, {0, 1, 2}},
        {{100, 1}, 9, 4, {0, 1}},
        // The block limit (here two frames) splits further.
        {{30000, 30000, 30000}, 2, 1, {0, 0, 1}},
    };
    for (const auto &c : plans) {
        std::vector<pcomp::cab_entry> entries(c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); i++) entries[i].size = c.sizes[i];
        std::vector<uint16_t> folder_of;
        ASSERT_TRUE(pcomp::plan_even_folders(entries, c.max_blocks, c.parts, folder_of));
        EXPECT_EQ(folder_of, c.folder_of) << c.sizes.size() << " files in " << c.parts;
    }
}

typedef std::vector<std::pair<std::string, bytes>> named_files;

// Files in memory as the writer's source, read in 40,000-byte pieces; a
// file named in `fail_at` fails half way.
struct memory_source : pcomp::file_source {
    const named_files &files;
    std::set<size_t> fail_at;
    std::atomic<int> read_count{0};
    explicit memory_source(const named_files &f) : files(f) {}
    bool read(size_t i, const std::function<bool(const uint8_t *, size_t)> &feed) override {
        read_count++;
        const bytes &b = files[i].second;
        for (size_t at = 0; at < b.size(); at += 40000) {
            if (fail_at.count(i) && at >= b.size() / 2) return false;
            if (!feed(b.data() + at, std::min<size_t>(40000, b.size() - at))) return false;
        }
        return true;
    }
};

std::vector<pcomp::cab_entry> entries_of(const named_files &files) {
    std::vector<pcomp::cab_entry> entries;
    for (const auto &nf : files) {
        pcomp::cab_entry e;
        e.name = nf.first;
        e.size = (uint32_t)nf.second.size();
        entries.push_back(e);
    }
    return entries;
}

// A cabinet of `files` written through the writer, on the threads `par`
// says (none: the writer as it is made): handed the bytes, or, with
// `from_source`, reading them itself (on the threads that code them).
bytes write_cabinet(const named_files &files, const pcomp::method &m, const pcomp::parallel *par,
                    bool from_source = false) {
    memory_sink out;
    pcomp::cab_writer w(out, 0, entries_of(files));
    if (par) w.set_parallel(*par);
    std::string error;
    EXPECT_TRUE(w.start(m, error)) << error;
    if (from_source) {
        memory_source src(files);
        EXPECT_TRUE(w.write_files(src));
    } else {
        for (const auto &nf : files) {
            w.begin_file();
            // In pieces, as files are read.
            for (size_t at = 0; at < nf.second.size(); at += 40000)
                EXPECT_TRUE(w.data(nf.second.data() + at, std::min<size_t>(40000, nf.second.size() - at)));
        }
    }
    EXPECT_TRUE(w.finish(0x4321, error)) << error;
    return out.b;
}

// On threads, with small folder bounds (64 to 192 KiB) standing for the
// real ones: one thread writes what the writer writes alone, and so does
// any number for stored folders, which cost nothing to code; otherwise
// more threads cut folders at the sizes planned, the same bytes every run,
// and both cabextract and our reader extract every file, for every method,
// at the sizes where the cut begins.
TEST(CabinetWriter, CodesFoldersOnThreadsTheSameEveryRun) {
    const uint32_t KiB = 1024;
    const struct {
        const char *name;
        pcomp::method m;
    } methods[] = {{"none", method_of(pcomp::method::none)},
                   {"mszip", method_of(pcomp::method::mszip)},
                   {"lzx:16", method_of(pcomp::method::lzx, 16)},
                   {"lzx:15 fast", [] {
                        pcomp::method m = method_of(pcomp::method::lzx, 15);
                        m.fast = true;
                        return m;
                    }()}};
    const struct {
        uint32_t total;
        unsigned folders_on_2, folders_on_3;
        uint32_t big; // a file larger than the largest folder among them
    } sizes[] = {
        {128 * KiB - 1, 1, 1, 0}, // below twice the smallest folder: as one thread
        {128 * KiB, 2, 2, 0},     // two of the smallest
        {600 * KiB, 4, 6, 0},     // past the largest: a multiple of the threads
        // The large file's folder is coded as it is read, between the
        // threads' folders.
        {600 * KiB, 6, 6, 400 * KiB},
    };
    for (const auto &sz : sizes) {
        // Eight files of about equal size, code and text, one empty one.
        named_files files;
        for (uint32_t i = 0, left = sz.total; i < 8; i++) {
            uint32_t n = i == 7 ? left : sz.total / 8;
            left -= n;
            files.push_back({"f" + std::to_string(i) + (i % 2 ? ".dll" : ".txt"),
                             i % 2 ? x86_code(n, 40 + i) : prose(n, 40 + i)});
            if (i == 1 && sz.big) files.push_back({"big.dll", x86_code(sz.big, 50)});
            if (i == 3) files.push_back({"empty.txt", {}});
        }
        for (const auto &mc : methods) {
            SCOPED_TRACE(std::string(mc.name) + ", " + std::to_string(sz.total) + " bytes and " +
                         std::to_string(sz.big));
            const bytes alone = write_cabinet(files, mc.m, nullptr);
            for (unsigned threads : {1u, 2u, 3u}) {
                pcomp::parallel par;
                par.threads = threads;
                par.min_folder = 64 * KiB;
                par.max_folder = 192 * KiB;
                const bytes cab = write_cabinet(files, mc.m, &par);
                EXPECT_TRUE(cab == write_cabinet(files, mc.m, &par, true))
                    << threads << " threads: read by the writer, it differs";
                if (threads == 1 || mc.m.kind == pcomp::method::none) {
                    EXPECT_TRUE(cab == alone) << threads << " threads";
                    continue;
                }
                EXPECT_TRUE(cab == write_cabinet(files, mc.m, &par)) << threads << " threads: another run differs";
                cabfmt::layout l;
                ASSERT_TRUE(cabfmt::read_layout(cab.data(), cab.size(), l));
                EXPECT_EQ(l.n_folders, threads == 2 ? sz.folders_on_2 : sz.folders_on_3) << threads << " threads";

                temp_dir t;
                std::string path = t.path + "/threads.cab";
                ASSERT_TRUE(write_file(path, cab));
                testfs::cabextract_result cx = testfs::cabextract_file(path);
                ASSERT_TRUE(cx.ok) << cx.log;
                tool_result x = run_tool(PELLOR_EXTRACT, {path, t.path + "/out"});
                ASSERT_EQ(x.status, 0) << x.out;
                for (const auto &nf : files) {
                    EXPECT_TRUE(cx.file(nf.first) == nf.second) << threads << " threads, cabextract: " << nf.first;
                    EXPECT_TRUE(read_all(t.path + "/out/" + nf.first) == nf.second)
                        << threads << " threads, ours: " << nf.first;
                }
            }
        }
    }
}

// A file its source cannot read stops the writing, wherever it lies: in
// the first folder, in a later one while the threads hold others, or in a
// folder too large for them, coded as it is read. On one thread no file
// after it is read; on two, the threads still at work are stopped, not
// waited for to the end.
TEST(CabinetWriter, StopsWhereItsSourceFails) {
    const uint32_t KiB = 1024;
    named_files files;
    for (uint32_t i = 0; i < 12; i++) files.push_back({"f" + std::to_string(i), x86_code(100 * KiB, 60 + i)});
    files.insert(files.begin() + 6, {"big.dll", x86_code(400 * KiB, 80)});
    const pcomp::method m = method_of(pcomp::method::mszip);
    for (unsigned threads : {1u, 2u}) {
        for (size_t bad : {(size_t)0, (size_t)6, (size_t)10}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, file " + std::to_string(bad) + " fails");
            pcomp::parallel par;
            par.threads = threads;
            par.min_folder = 64 * KiB;
            par.max_folder = 192 * KiB;
            memory_sink out;
            pcomp::cab_writer w(out, 0, entries_of(files));
            w.set_parallel(par);
            std::string error;
            ASSERT_TRUE(w.start(m, error)) << error;
            memory_source src(files);
            src.fail_at = {bad};
            EXPECT_FALSE(w.write_files(src));
            if (threads == 1) {
                EXPECT_EQ(src.read_count, (int)bad + 1);
            }
        }
    }
}

// What a coder throws on a thread is thrown again where its folder is
// taken back, as if the folder had been coded there.
TEST(CabinetWriter, CarriesACodersFailureBackFromItsThread) {
    pcomp::method bad = method_of(pcomp::method::lzx, 30); // no such window
    pcomp::folder_pool pool(bad, 2);
    const bytes x(1000, 'x');
    pool.submit(x.size(), [&x](const pcomp::feed_fn &feed) { return feed(x.data(), x.size()); });
    pcomp::coded_folder f = pool.take_oldest();
    ASSERT_TRUE(f.error);
    try {
        std::rethrow_exception(f.error);
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "LZX window of 30 bits: give 15 to 21");
    }
}

} // namespace
