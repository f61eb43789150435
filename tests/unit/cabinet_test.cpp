// Cabinet reader tests: the sample cabinets against cabextract, the
// callback protocol, operation codes, cabinet sets and hostile layouts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <map>

#include <string>
#include <vector>

#include "cabwriter.h"
#include "checksum.h"
#include "decoder.h"
#include "fdi_harness.h"
#include "samples.h"
#include "testdata.h"
#include "testfs.h"

namespace {


using testfs::cabextract_file;
using testfs::temp_dir;

time_t dos_to_local(uint16_t date, uint16_t time) {
    struct tm tm = {};
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

enum { needs_lzx = 1, needs_quantum = 2 };

bool methods_available(int needs) {
    return (!(needs & needs_lzx) || fdi::lzx_ops.state_size(0x1203)) &&
           (!(needs & needs_quantum) || fdi::quantum_ops.state_size(0x1202));
}

// ---------------------------------------------------------------------------
// The sample cabinets
// ---------------------------------------------------------------------------

struct sample_case {
    const char *file;
    int code;           // 0: extracts like cabextract; else the operation code
    int needs = 0;      // methods the cabinet needs beyond stored and MSZIP
};

class SampleCabinet : public ::testing::TestWithParam<sample_case> {};

TEST_P(SampleCabinet, MatchesCabextractOrFailsWithItsCode) {
    const sample_case &c = GetParam();
    if (!methods_available(c.needs)) GTEST_SKIP() << "method not built yet";
    REQUIRE_SAMPLE(path, c.file);
    fdi_run run;
    run.files[path] = read_all(path);
    ASSERT_FALSE(run.files[path].empty()) << path;
    bool ok = run.run(samples::dir() + "/", c.file);
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);
    EXPECT_EQ(run.seeks_from_end, 0);
    if (c.code) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(run.erf.erfOper, c.code);
        EXPECT_TRUE(run.erf.fError);
        return;
    }
    ASSERT_TRUE(ok) << "code " << run.erf.erfOper;
    auto ref = cabextract_file(path).files;
    ASSERT_EQ(run.out.size(), ref.size());
    for (const auto &f : run.out) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(ref.count(f.name));
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.data, ref[f.name].data);
        EXPECT_EQ(dos_to_local(f.date, f.time), ref[f.name].mtime);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, SampleCabinet,
    ::testing::Values(sample_case{"normal_2files_1folder.cab", 0}, sample_case{"normal_255c_filename.cab", 0},
                      sample_case{"reserve_---.cab", 0}, sample_case{"reserve_--D.cab", 0},
                      sample_case{"reserve_-F-.cab", 0}, sample_case{"reserve_-FD.cab", 0},
                      sample_case{"reserve_H--.cab", 0}, sample_case{"reserve_H-D.cab", 0},
                      sample_case{"reserve_HF-.cab", 0}, sample_case{"reserve_HFD.cab", 0},
                      sample_case{"mszip_lzx_qtm.cab", 0, needs_lzx | needs_quantum},
                      sample_case{"normal_2files_2folders.cab", 0, needs_lzx},
                      sample_case{"bad_signature.cab", FDIERROR_NOT_A_CABINET},
                      sample_case{"bad_nofolders.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"bad_nofiles.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"bad_folderindex.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"cve-2014-9732-folders-segfault.cab", FDIERROR_BAD_COMPR_TYPE},
                      sample_case{"partial_shortheader.cab", FDIERROR_NOT_A_CABINET},
                      sample_case{"partial_shortextheader.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_nofolder.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_shortfolder.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_nofiles.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_shortfile1.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_shortfile2.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_str_nofname.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_str_shortfname.cab", FDIERROR_CORRUPT_CABINET},
                      sample_case{"partial_nodata.cab", FDIERROR_CORRUPT_CABINET}),
    [](const ::testing::TestParamInfo<sample_case> &i) { return sample_test_name(i.param.file); });

// ---------------------------------------------------------------------------
// The callback protocol
// ---------------------------------------------------------------------------

TEST(CabinetProtocol, TypicalRunOpensTwiceNotifiesInOrderAndClosesBoth) {
    REQUIRE_SAMPLE(path, "normal_2files_1folder.cab");
    fdi_run run;
    run.files[path] = read_all(path);
    ASSERT_TRUE(run.run(samples::dir() + "/", "normal_2files_1folder.cab"));
    std::vector<std::string> want = {"open " + path, "open " + path, "notify 0",
                                     "notify 2 hello.c", "notify 3 hello.c",
                                     "notify 2 welcome.c", "notify 3 welcome.c", "close", "close"};
    EXPECT_EQ(run.trace, want);
}

cabw::cabinet three_files() {
    return cabw::single_folder({{"a.txt", bytes(1000, 'a')}, {"b.txt", bytes(70000, 'b')}, {"c.txt", bytes(5, 'c')}});
}

TEST(CabinetProtocol, CabinetAfterAPrefixAndBeforeTrailingBytes) {
    // A package: the cabinet seen through a window that starts after the
    // stub, with a signature block appended behind it.
    bytes cab = cabw::write(three_files());
    bytes pkg(4096 + cab.size() + 777, 0xee);
    std::fill(pkg.begin(), pkg.begin() + 4096, 0x90);
    std::copy(cab.begin(), cab.end(), pkg.begin() + 4096);
    fdi_run run;
    run.window = 4096;
    ASSERT_TRUE(run.run_bytes(pkg)) << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), 3u);
    EXPECT_EQ(run.out[1].data, bytes(70000, 'b'));
    EXPECT_EQ(run.seeks_from_end, 0);
}

TEST(CabinetProtocol, FileSkippedByTheCaller) {
    fdi_run run;
    run.notify_result[fdintCOPY_FILE] = 0;
    ASSERT_TRUE(run.run_bytes(cabw::write(three_files())));
    EXPECT_TRUE(run.out.empty());
}

// ---------------------------------------------------------------------------
// Operation codes
// ---------------------------------------------------------------------------

struct code_case {
    const char *what;
    int code;
    void (*damage)(cabw::cabinet &cab, fdi_run &run);
    // Where checked (>= 0): the files extracted whole, first to last,
    // before FDICopy fails; none other is announced.
    int extracted = -1;
    void (*cut)(bytes &cab) = nullptr; // damage to the written cabinet
};

// Moves three_files()'s file list behind the data and cuts it `keep` bytes
// in (its entries are 22 bytes each): a list cut short with the data
// whole.
void list_last_cut(bytes &cab, size_t keep) {
    const size_t at = cab[16] | cab[17] << 8 | cab[18] << 16 | (size_t)cab[19] << 24;
    const size_t n = cab.size();
    cab.insert(cab.end(), cab.begin() + (long)at, cab.begin() + (long)(at + keep));
    for (int i = 0; i < 4; i++) cab[16 + i] = (uint8_t)(n >> (8 * i));
}

const code_case code_cases[] = {
    {"checksum mismatch", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) { c.folders[0].blocks[1].checksum_xor = 0x100; }},
    {"version 1.2", FDIERROR_UNKNOWN_CABINET_VERSION, [](cabw::cabinet &c, fdi_run &) { c.version_minor = 2; }},
    {"unknown compression type", FDIERROR_BAD_COMPR_TYPE, [](cabw::cabinet &c, fdi_run &) { c.folders[0].comp_type = 7; }},
    {"LZX window too large", FDIERROR_BAD_COMPR_TYPE, [](cabw::cabinet &c, fdi_run &) { c.folders[0].comp_type = 0x1603; }},
    {"Quantum window too small", FDIERROR_BAD_COMPR_TYPE, [](cabw::cabinet &c, fdi_run &) { c.folders[0].comp_type = 0x0902; }},
    {"damaged deflate data", FDIERROR_MDI_FAIL,
     [](cabw::cabinet &c, fdi_run &) {
         c.folders[0] = cabw::mszip_folder(bytes(71005, 'm'));
         c.folders[0].blocks[0].data[0] = 'X';
     }},
    {"stored block of the wrong size", FDIERROR_MDI_FAIL,
     [](cabw::cabinet &c, fdi_run &) { c.folders[0].blocks[2].uncomp++; }},
    // A damaged list ends at the damaged entry; the files before it are
    // extracted, then FDICopy fails.
    {"file outside its folder", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &c, fdi_run &) { c.files[2].offset = 200000; },
     2},
    {"file runs past the folder's last block", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) { c.files[2].size = 30000; }, 2},
    {"folder index out of range", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &c, fdi_run &) { c.files[1].folder = 3; },
     1},
    {"folder index out of range in the first entry", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) { c.files[0].folder = 1; }, 0},
    {"a name that does not end within 256 bytes", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) { c.files[2].name = std::string(300, 'n'); }, 2},
    {"file list cut inside its second entry", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &, fdi_run &) {}, 1,
     [](bytes &b) { list_last_cut(b, 22 + 9); }},
    {"file list cut after its second entry", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &, fdi_run &) {}, 2,
     [](bytes &b) { list_last_cut(b, 44); }},
    {"unknown compression type in a later folder", FDIERROR_BAD_COMPR_TYPE,
     [](cabw::cabinet &c, fdi_run &) {
         c.folders.push_back(c.folders[0]);
         c.folders[1].comp_type = 7;
         c.files[2].folder = 1;
     },
     2},
    // Unless the cabinet names a previous one: the entries the damage hid
    // may continue a folder from there, so folder 0's files are not
    // extracted from here.
    {"damaged list of a cabinet that names a previous one", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) {
         c.prev_cab = "before.cab";
         c.files[2].folder = 1;
     },
     0},
    {"no folders", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &c, fdi_run &) { c.folders.clear(); }},
    {"no files", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &c, fdi_run &) { c.files.clear(); }},
    {"block payload over the limit", FDIERROR_CORRUPT_CABINET,
     [](cabw::cabinet &c, fdi_run &) { c.folders[0] = cabw::stored_folder(bytes(71005, 's'), 38913); }},
    {"missing data block", FDIERROR_CORRUPT_CABINET, [](cabw::cabinet &c, fdi_run &) { c.folders[0].blocks.pop_back(); }},
    {"short write", FDIERROR_TARGET_FILE, [](cabw::cabinet &, fdi_run &r) { r.write_budget = 1500; }},
    {"close notification returns 0", FDIERROR_TARGET_FILE,
     [](cabw::cabinet &, fdi_run &r) { r.notify_result[fdintCLOSE_FILE_INFO] = 0; }},
    {"copy notification aborts", FDIERROR_USER_ABORT, [](cabw::cabinet &, fdi_run &r) { r.notify_result[fdintCOPY_FILE] = -1; }},
    {"cabinet-info notification aborts", FDIERROR_USER_ABORT,
     [](cabw::cabinet &, fdi_run &r) { r.notify_result[fdintCABINET_INFO] = -1; }},
    {"close notification aborts", FDIERROR_USER_ABORT,
     [](cabw::cabinet &, fdi_run &r) { r.notify_result[fdintCLOSE_FILE_INFO] = -1; }},
};

class OperationCode : public ::testing::TestWithParam<code_case> {};

TEST_P(OperationCode, IsReportedAndNothingLeaks) {
    const code_case &c = GetParam();
    cabw::cabinet cab = three_files();
    fdi_run run;
    c.damage(cab, run);
    bytes b = cabw::write(cab);
    if (c.cut) c.cut(b);
    EXPECT_FALSE(run.run_bytes(b));
    EXPECT_EQ(run.erf.erfOper, c.code);
    EXPECT_EQ(run.live_blocks, 0);
    EXPECT_EQ(run.open_handles, 0); // a file the library gave up on is closed
    if (c.extracted >= 0) {
        fdi_run whole;
        ASSERT_TRUE(whole.run_bytes(cabw::write(three_files())));
        ASSERT_EQ(run.out.size(), (size_t)c.extracted);
        for (size_t i = 0; i < run.out.size(); i++) {
            EXPECT_EQ(run.out[i].name, whole.out[i].name);
            EXPECT_TRUE(run.out[i].closed && run.out[i].data == whole.out[i].data) << run.out[i].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, OperationCode, ::testing::ValuesIn(code_cases),
                         [](const ::testing::TestParamInfo<code_case> &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

TEST(OperationCode, ShortWriteClosesTheOutputThroughTheCloseCallback) {
    fdi_run run;
    run.write_budget = 10;
    EXPECT_FALSE(run.run_bytes(cabw::write(three_files())));
    EXPECT_EQ(run.erf.erfOper, FDIERROR_TARGET_FILE);
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "close a.txt"), run.trace.end());
}

TEST(OperationCode, EveryFailedAllocationGivesCodeFiveAndLeaksNothing) {
    fdi_run probe;
    ASSERT_TRUE(probe.run_bytes(cabw::write(three_files())));
    ASSERT_GT(probe.allocs, 2);
    for (long n = 0; n < probe.allocs; n++) {
        SCOPED_TRACE(n);
        fdi_run run;
        run.fail_alloc_at = n;
        EXPECT_FALSE(run.run_bytes(cabw::write(three_files())));
        EXPECT_EQ(run.erf.erfOper, FDIERROR_ALLOC_FAIL);
        EXPECT_EQ(run.live_blocks, 0);
    }
}

TEST(OperationCode, CabinetThatCannotBeOpened) {
    fdi_run run;
    EXPECT_FALSE(run.run("mem/", "missing.cab"));
    EXPECT_EQ(run.erf.erfOper, FDIERROR_CABINET_NOT_FOUND);
}

// three_files() with every optional header part: reserved areas in the
// header, each folder and each data block, and previous-cabinet names (its
// one file is complete, so no other cabinet is needed).
cabw::cabinet three_files_with_reserves() {
    cabw::cabinet cab = three_files();
    cab.header_reserve = bytes(5, 'H');
    cab.folder_reserve = 3;
    cab.data_reserve = 2;
    cab.prev_cab = "before.cab";
    cab.prev_disk = "disk 0";
    return cab;
}

// A cut anywhere (inside the fixed header, the reserve sizes, a reserved
// area, the names, the folder and file tables, a name, the data) fails
// cleanly: code 2 inside the fixed header, 4 after it.
TEST(OperationCode, EveryTruncationFailsCleanly) {
    for (const cabw::cabinet &whole : {three_files(), three_files_with_reserves()}) {
        bytes cab = cabw::write(whole);
        for (size_t n = 0; n < cab.size(); n += (n < 300 ? 1 : 97)) {
            SCOPED_TRACE(n);
            fdi_run run;
            EXPECT_FALSE(run.run_bytes(bytes(cab.begin(), cab.begin() + n)));
            EXPECT_EQ(run.erf.erfOper, n < 36 ? FDIERROR_NOT_A_CABINET : FDIERROR_CORRUPT_CABINET);
            EXPECT_EQ(run.live_blocks, 0);
            EXPECT_EQ(run.open_handles, 0);
        }
    }
}

TEST(OperationCode, BadSignature) {
    for (int at = 0; at < 4; at++) {
        bytes cab = cabw::write(three_files());
        cab[at] ^= 0x20;
        fdi_run run;
        EXPECT_FALSE(run.run_bytes(cab));
        EXPECT_EQ(run.erf.erfOper, FDIERROR_NOT_A_CABINET);
        EXPECT_TRUE(run.out.empty());
    }
}

// The library's block checksum (words eight bytes at a time, in two lanes)
// against the test writer's plain loop, over every length up to three of
// its 32-byte steps and every start within a word, seeded either way.
TEST(BlockChecksum, AgreesWithThePlainLoop) {
    bytes data(200);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + 7);
    for (uint32_t seed : {0u, 0x9e3779b9u})
        for (size_t start = 0; start < 8; start++)
            for (size_t n = 0; n <= 3 * 32 + 8; n++)
                ASSERT_EQ(fdi::block_checksum(&data[start], (uint32_t)n, seed), cabw::checksum(&data[start], n, seed))
                    << "start " << start << ", " << n << " bytes";
}

// Every combination of header (H), folder (F) and data (D) reserved areas
// reads the same files.
TEST(CabinetLayout, ReservedAreasInEveryCombination) {
    for (int mask = 0; mask < 8; mask++) {
        SCOPED_TRACE(mask);
        cabw::cabinet cab = three_files();
        cab.reserve_present = true; // sizes of 0 still written when mask is 0
        if (mask & 1) cab.header_reserve = bytes(20, 'h');
        if (mask & 2) cab.folder_reserve = 7;
        if (mask & 4) cab.data_reserve = 255;
        fdi_run run;
        ASSERT_TRUE(run.run_bytes(cabw::write(cab))) << run.erf.erfOper;
        ASSERT_EQ(run.out.size(), 3u);
        EXPECT_EQ(run.out[1].data, bytes(70000, 'b'));
        EXPECT_EQ(run.out[2].data, bytes(5, 'c'));
    }
}

// ---------------------------------------------------------------------------
// Cabinet sets
// ---------------------------------------------------------------------------

// Five cabinets splitting one stored data block of one folder, each listing
// all three files, as other tools lay out a set: the first marks them
// continued to the next cabinet, the middle three continued both ways, the
// last continued from the previous one. The same layout comes from the
// sample corpus and from our writer (any checkout).
enum set_source { from_samples, from_writer };

std::string set_name(int part) { return "cabd_multi_basic_pt" + std::to_string(part) + ".cab"; }

std::map<std::string, bytes> writer_set() {
    bytes data;
    for (int i = 0; data.size() < 190; i++) data.push_back((uint8_t)('a' + i % 26));
    std::map<std::string, bytes> out;
    for (int part = 1; part <= 5; part++) {
        cabw::cabinet c;
        c.set_id = 12345;
        c.index = (uint16_t)(part - 1);
        if (part > 1) c.prev_cab = set_name(part - 1), c.prev_disk = "disk " + std::to_string(part - 1);
        if (part < 5) c.next_cab = set_name(part + 1), c.next_disk = "disk " + std::to_string(part + 1);
        cabw::block b;
        b.data.assign(data.begin() + 38 * (part - 1), data.begin() + 38 * part);
        b.uncomp = part == 5 ? 190 : 0; // a split block gives its size with its last part
        c.folders.push_back(cabw::folder{});
        c.folders[0].blocks.push_back(b);
        uint16_t folder = part == 1 ? cabw::continued_to_next
                          : part == 5 ? cabw::continued_from_prev
                                      : cabw::continued_prev_and_next;
        c.files = {{"test1.txt", 76, 0, folder}, {"test2.txt", 38, 76, folder}, {"test3.txt", 76, 114, folder}};
        out["set/" + set_name(part)] = cabw::write(c);
    }
    return out;
}

struct set_fixture {
    fdi_run run;
    std::string missing; // why the set could not be loaded
    explicit set_fixture(set_source src) {
        if (src == from_writer) {
            run.files = writer_set();
            return;
        }
        for (int i = 1; i <= 5; i++) {
            std::string path = samples::path("multi_basic_pt" + std::to_string(i) + ".cab");
            if (path.empty()) {
                missing = samples::missing("multi_basic_pt" + std::to_string(i) + ".cab");
                return;
            }
            run.files["set/" + set_name(i)] = read_all(path);
        }
    }
    bytes &part(int i) { return run.files["set/" + set_name(i)]; }
};

class CabinetSet : public ::testing::TestWithParam<set_source> {};

#define LOAD_SET(s)                                     \
    set_fixture s(GetParam());                          \
    if (!s.missing.empty()) GTEST_SKIP() << s.missing

TEST_P(CabinetSet, FollowsAFolderThroughFiveCabinets) {
    LOAD_SET(s);
    ASSERT_TRUE(s.run.run("set/", set_name(1))) << s.run.erf.erfOper;
    temp_dir dir;
    for (const auto &f : s.run.files) ASSERT_TRUE(testfs::write_file(dir.path + "/" + f.first.substr(4), f.second));
    auto ref = cabextract_file(dir.path + "/" + set_name(1)).files;
    ASSERT_EQ(ref.size(), 3u);
    ASSERT_EQ(s.run.out.size(), 3u);
    for (const auto &f : s.run.out) EXPECT_EQ(f.data, ref[f.name].data) << f.name;
    EXPECT_EQ(std::count(s.run.trace.begin(), s.run.trace.end(), "notify 4 " + set_name(3)), 1);
    EXPECT_EQ(s.run.open_handles, 0);
    EXPECT_EQ(s.run.live_blocks, 0);
}

// Started on a later cabinet, whose folder began in an earlier one: every
// file is announced as partial and none is extracted, as cabextract given
// that cabinet alone extracts none.
TEST_P(CabinetSet, StartedInTheMiddleAnnouncesPartialFiles) {
    for (int i = 2; i <= 5; i++) {
        SCOPED_TRACE(set_name(i));
        LOAD_SET(s);
        ASSERT_TRUE(s.run.run("set/", set_name(i)));
        EXPECT_TRUE(s.run.out.empty());
        EXPECT_EQ(std::count(s.run.trace.begin(), s.run.trace.end(), "notify 1 test2.txt"), 1);
        EXPECT_EQ(s.run.open_handles, 0);
        testfs::cabextract_result ref = testfs::cabextract_bytes(s.part(i));
        EXPECT_FALSE(ref.ok);
        EXPECT_TRUE(ref.files.empty()) << ref.log;
    }
}

TEST_P(CabinetSet, BrokenSets) {
    struct {
        const char *what;
        int code;
        void (*damage)(set_fixture &);
    } cases[] = {
        {"next cabinet missing", FDIERROR_CABINET_NOT_FOUND, [](set_fixture &s) { s.run.files.erase("set/" + set_name(3)); }},
        {"other set", FDIERROR_WRONG_CABINET, [](set_fixture &s) { s.part(3)[32] ^= 1; }},
        {"wrong sequence", FDIERROR_WRONG_CABINET, [](set_fixture &s) { s.part(2) = s.part(3); }},
        {"next is not a cabinet", FDIERROR_NOT_A_CABINET, [](set_fixture &s) { s.part(4)[0] = 'X'; }},
        {"abort at next cabinet", FDIERROR_USER_ABORT, [](set_fixture &s) { s.run.notify_result[fdintNEXT_CABINET] = -1; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        LOAD_SET(s);
        c.damage(s);
        EXPECT_FALSE(s.run.run("set/", set_name(1)));
        EXPECT_EQ(s.run.erf.erfOper, c.code);
        EXPECT_EQ(s.run.open_handles, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CabinetSet, ::testing::Values(from_samples, from_writer),
                         [](const ::testing::TestParamInfo<set_source> &i) {
                             return std::string(i.param == from_samples ? "Samples" : "Writer");
                         });

TEST(CabinetSets, ReserveSizesMustAgree) {
    // Two cabinets splitting one stored folder, the second with a data
    // reserve the first does not have.
    cabw::cabinet a, b;
    bytes data(3000, 'x');
    cabw::folder whole = cabw::stored_folder(data, 2000);
    a.folders.push_back(cabw::folder{});
    a.folders[0].blocks.push_back(whole.blocks[0]);
    a.next_cab = "b.cab";
    a.next_disk = "disk";
    a.files.push_back({"x.bin", 3000, 0, cabw::continued_to_next});
    b = a;
    b.next_cab.clear();
    b.next_disk.clear();
    b.prev_cab = "a.cab";
    b.prev_disk = "disk";
    b.index = 1;
    b.folders[0].blocks[0] = whole.blocks[1];
    b.files[0].folder = cabw::continued_from_prev;
    fdi_run ok;
    ok.files["m/a.cab"] = cabw::write(a);
    ok.files["m/b.cab"] = cabw::write(b);
    ASSERT_TRUE(ok.run("m/", "a.cab")) << ok.erf.erfOper;
    ASSERT_EQ(ok.out.size(), 1u);
    EXPECT_EQ(ok.out[0].data, data);

    b.data_reserve = 4;
    fdi_run bad;
    bad.files["m/a.cab"] = cabw::write(a);
    bad.files["m/b.cab"] = cabw::write(b);
    EXPECT_FALSE(bad.run("m/", "a.cab"));
    EXPECT_EQ(bad.erf.erfOper, FDIERROR_RESERVE_MISMATCH);
}

// ---------------------------------------------------------------------------
// File order and work: how often a folder's blocks are read
// ---------------------------------------------------------------------------

// Any order the list gives its files in, and names sharing bytes, cost one
// pass over each folder: the files come out by folder and offset, each
// opened (copy notification) where the pass reaches it and closed after
// its last byte, files over the same bytes open together. The work is
// measured as the bytes read through the read callback against the bytes
// of the cabinet; reading a folder twice would take about twice as many.

bytes order_text(size_t n, uint32_t seed) { return word_text(n, seed, {300, 2, 9, 12}); }

// The bytes of a cabinet's data blocks, which the writer puts last: where
// they begin is the cabinet's size less these.
size_t block_bytes(const cabw::cabinet &cab) {
    size_t n = 0;
    for (const cabw::folder &f : cab.folders)
        for (const cabw::block &b : f.blocks) n += 8 + cab.data_reserve + b.data.size();
    return n;
}

// Files of the given sizes laid back to back over `data` (the last one
// takes the rest), named f00, f01, ...
std::vector<cabw::file> back_to_back(size_t data_size, size_t count, uint16_t folder, const char *prefix) {
    std::vector<cabw::file> files;
    size_t step = data_size / count;
    for (size_t i = 0; i < count; i++) {
        cabw::file f;
        f.name = prefix + std::string(i < 10 ? "0" : "") + std::to_string(i);
        f.offset = (uint32_t)(i * step);
        f.size = (uint32_t)(i + 1 == count ? data_size - i * step : step);
        f.folder = folder;
        files.push_back(f);
    }
    return files;
}

struct order_case {
    const char *what;
    cabw::cabinet (*build)();
};

cabw::cabinet mszip_cabinet(const std::vector<bytes> &folders) {
    cabw::cabinet cab;
    for (const bytes &d : folders) cab.folders.push_back(cabw::mszip_folder(d));
    return cab;
}

const order_case order_cases[] = {
    {"in order",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(5 << 20, 1)});
         cab.files = back_to_back(5 << 20, 4, 0, "f");
         return cab;
     }},
    {"four files of a 5 MiB folder listed in reverse",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(5 << 20, 2)});
         cab.files = back_to_back(5 << 20, 4, 0, "f");
         std::reverse(cab.files.begin(), cab.files.end());
         return cab;
     }},
    {"twenty files listed in reverse",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(3 << 20, 3)});
         cab.files = back_to_back(3 << 20, 20, 0, "f");
         std::reverse(cab.files.begin(), cab.files.end());
         return cab;
     }},
    {"files alternating between two folders",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(2 << 20, 4), order_text(2 << 20, 5)});
         std::vector<cabw::file> a = back_to_back(2 << 20, 8, 0, "a"), b = back_to_back(2 << 20, 8, 1, "b");
         for (size_t i = 0; i < a.size(); i++) {
             cab.files.push_back(b[i]);
             cab.files.push_back(a[i]);
         }
         return cab;
     }},
    {"three names over one 4 MiB range",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(5 << 20, 6)});
         for (const char *name : {"one", "two", "three"}) cab.files.push_back({name, 4 << 20, 1 << 20, 0});
         cab.files.push_back({"head", 1 << 20, 0, 0});
         return cab;
     }},
    {"ranges nested and overlapping, with empty files, out of order",
     [] {
         cabw::cabinet cab = mszip_cabinet({order_text(3 << 20, 7)});
         cab.files = {{"tail", 1 << 20, 2 << 20, 0},  {"all", 3 << 20, 0, 0},
                      {"middle", 100000, 1500000, 0}, {"cross", 1 << 20, 1000000, 0},
                      {"empty", 0, 2500000, 0},       {"last_byte", 1, (3 << 20) - 1, 0},
                      {"first_byte", 1, 0, 0}};
         return cab;
     }},
};

class FileOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(FileOrder, ExtractsLikeCabextractReadingEachBlockOnce) {
    const cabw::cabinet layout = GetParam().build();
    const bytes cab = cabw::write(layout);
    const size_t blocks = block_bytes(layout);
    fdi_run run;
    run.data_from["mem/c.cab"] = cab.size() - blocks;
    ASSERT_TRUE(run.run_bytes(cab)) << run.erf.erfOper;
    EXPECT_LE(run.data_read, blocks);
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);

    testfs::cabextract_result ref = testfs::cabextract_bytes(cab);
    ASSERT_TRUE(ref.ok) << ref.log;
    ASSERT_EQ(run.out.size(), ref.files.size());
    for (const extracted_file &f : run.out) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(ref.files.count(f.name));
        EXPECT_TRUE(f.closed);
        EXPECT_TRUE(f.data == ref.files[f.name].data);
    }
    // Each file: its copy notification, then (its data and) its close.
    for (const extracted_file &f : run.out) {
        auto copy = std::find(run.trace.begin(), run.trace.end(), "notify 2 " + f.name);
        auto close = std::find(run.trace.begin(), run.trace.end(), "notify 3 " + f.name);
        EXPECT_TRUE(copy < close) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FileOrder, ::testing::ValuesIn(order_cases),
                         [](const ::testing::TestParamInfo<order_case> &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

// Files in list order, one at a time: the copy notification, the data and
// the close of one file before the next file's. Out of order, the same by
// offset.
TEST(FileOrder, FilesOneAtATimeByOffset) {
    cabw::cabinet cab = cabw::single_folder({{"a", bytes(1000, 'a')}, {"b", bytes(70000, 'b')}, {"c", bytes(5, 'c')}});
    std::swap(cab.files[0], cab.files[2]);
    fdi_run run;
    ASSERT_TRUE(run.run_bytes(cabw::write(cab))) << run.erf.erfOper;
    std::vector<std::string> notes;
    for (const std::string &t : run.trace)
        if (t.compare(0, 7, "notify ") == 0 && t != "notify 0") notes.push_back(t.substr(7));
    EXPECT_EQ(notes, (std::vector<std::string>{"2 a", "3 a", "2 b", "3 b", "2 c", "3 c"}));
    ASSERT_EQ(run.out.size(), 3u);
    EXPECT_EQ(run.out[1].data, bytes(70000, 'b'));
}

// Small blocks, many files: the cases the old restart-and-count rule
// stopped at twice the cabinet's blocks now read each block once, and a
// skipped file costs no decoding at all.
constexpr uint32_t work_block = 16, work_blocks = 200;

bytes work_data(size_t n) {
    bytes d(n);
    for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(i * 7 + 1);
    return d;
}

// Puts cabinet `cab` into the run as m/<name>, with where its blocks begin.
void add_cabinet(fdi_run &run, const std::string &name, const cabw::cabinet &cab) {
    bytes b = cabw::write(cab);
    run.data_from["m/" + name] = b.size() - block_bytes(cab);
    run.files["m/" + name] = b;
}

// One stored folder of 200 small blocks and a one-byte file at each offset.
void one_byte_files(fdi_run &run, const std::vector<uint32_t> &offsets) {
    cabw::cabinet cab;
    cab.folders.push_back(cabw::stored_folder(work_data(work_block * work_blocks), work_block));
    for (uint32_t off : offsets) cab.files.push_back({"f" + std::to_string(cab.files.size()), 1, off, 0});
    add_cabinet(run, "a.cab", cab);
}

struct work_case {
    const char *what;
    void (*build)(fdi_run &run); // the cabinets as m/<name>, FDICopy on m/a.cab
};

const work_case work_cases[] = {
    {"files alternate between the end and the start of the folder",
     [](fdi_run &run) {
         std::vector<uint32_t> offsets;
         for (uint32_t i = 0; i < work_blocks; i++) offsets.push_back(i % 2 ? 0 : work_block * work_blocks - 1);
         one_byte_files(run, offsets);
     }},
    {"one file a block, listed backwards",
     [](fdi_run &run) {
         std::vector<uint32_t> offsets;
         for (uint32_t i = work_blocks; i-- > 0;) offsets.push_back(i * work_block + i % work_block);
         one_byte_files(run, offsets);
     }},
    {"files in folder order",
     [](fdi_run &run) {
         std::vector<uint32_t> offsets;
         for (uint32_t i = 0; i < work_blocks; i++) offsets.push_back(i * work_block + i % work_block);
         one_byte_files(run, offsets);
     }},
    {"a one-block cabinet whose folder runs on into a large one",
     [](fdi_run &run) {
         bytes data = work_data(work_block * (work_blocks + 1));
         cabw::folder whole = cabw::stored_folder(data, work_block);
         std::vector<cabw::cabinet> set(2);
         set[0].folders.push_back(cabw::folder{});
         set[0].folders[0].blocks.assign(whole.blocks.begin(), whole.blocks.begin() + 1);
         set[1].folders.push_back(cabw::folder{});
         set[1].folders[0].blocks.assign(whole.blocks.begin() + 1, whole.blocks.end());
         set[0].files.push_back({"all", (uint32_t)data.size(), 0, cabw::continued_to_next});
         set[1].files.push_back({"all", (uint32_t)data.size(), 0, cabw::continued_from_prev});
         set[1].files.push_back({"last", 1, (uint32_t)data.size() - 1, 0});
         cabw::chain(set, {"a.cab", "b.cab"});
         add_cabinet(run, "a.cab", set[0]);
         add_cabinet(run, "b.cab", set[1]);
     }},
};

class Work : public ::testing::TestWithParam<work_case> {};

TEST_P(Work, ReadsEachBlockOnce) {
    const work_case &c = GetParam();
    fdi_run run;
    c.build(run);
    uint64_t blocks = 0;
    for (const auto &f : run.files) blocks += f.second.size() - run.data_from[f.first];
    ASSERT_TRUE(run.run("m/", "a.cab")) << run.erf.erfOper;
    EXPECT_LE(run.data_read, blocks);
    EXPECT_EQ(run.live_blocks, 0);
    EXPECT_EQ(run.open_handles, 0);
    ASSERT_FALSE(run.out.empty());
    for (const auto &f : run.out) {
        EXPECT_TRUE(f.closed) << f.name;
        EXPECT_EQ(f.data.size(), f.name == "all" ? work_block * (work_blocks + 1) : 1u) << f.name;
    }

    // Skipped files: no block is read.
    fdi_run skipping;
    c.build(skipping);
    skipping.notify_result[fdintCOPY_FILE] = 0;
    ASSERT_TRUE(skipping.run("m/", "a.cab")) << skipping.erf.erfOper;
    EXPECT_TRUE(skipping.out.empty());
    EXPECT_EQ(skipping.data_read, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, Work, ::testing::ValuesIn(work_cases),
                         [](const ::testing::TestParamInfo<work_case> &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// MSZIP on real files, packed by gcab
// ---------------------------------------------------------------------------

TEST(Mszip, RealFilesPackedByGcab) {
    temp_dir tmp;
    const std::string &dir = tmp.path;
    // A few MB of varied real data: text, binaries, already-compressed files.
    const char *sources[] = {"/usr/bin/cmake", "/usr/share/common-licenses/GPL-3", "/usr/bin/gcab",
                             "/usr/share/doc/cabextract/changelog.Debian.gz", "/usr/bin/cabextract"};
    std::string list;
    std::vector<std::string> names;
    for (const char *src : sources) {
        if (access(src, R_OK) != 0) continue;
        std::string name = strrchr(src, '/') + 1;
        (void)!system(("cp " + std::string(src) + " " + dir + "/" + name).c_str());
        list += " " + name;
        names.push_back(name);
    }
    ASSERT_GE(names.size(), 3u);
    ASSERT_EQ(system(("cd " + dir + " && gcab -c -z pkg.cab" + list + " >/dev/null").c_str()), 0);
    fdi_run run;
    run.files[dir + "/pkg.cab"] = read_all(dir + "/pkg.cab");
    ASSERT_TRUE(run.run(dir + "/", "pkg.cab")) << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), names.size());
    size_t total = 0;
    for (const auto &f : run.out) {
        bytes want = read_all(dir + "/" + f.name);
        EXPECT_EQ(f.data, want) << f.name;
        total += want.size();
    }
    EXPECT_GT(total, 2u << 20);
}

} // namespace
