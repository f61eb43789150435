// Cabinet sets made by the cabinet writer: a folder running on from one
// cabinet into the next, which cabinet lists which files, and the names and
// indices that link the cabinets of a set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "fdi_harness.h"
#include "testfs.h"

namespace {

// A stored block; an output size of 0 makes it the first part of a block
// that goes on in the next cabinet.
cabw::block block(const std::string &data, uint16_t uncomp) {
    cabw::block b;
    b.data.assign(data.begin(), data.end());
    b.uncomp = uncomp;
    return b;
}

cabw::folder folder(std::vector<cabw::block> blocks) {
    cabw::folder f;
    f.blocks = std::move(blocks);
    return f;
}

cabw::file entry(const std::string &name, uint32_t size, uint32_t offset, uint16_t folder) {
    cabw::file f;
    f.name = name;
    f.size = size;
    f.offset = offset;
    f.folder = folder;
    return f;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The set's cabinets as m/<name>; runs FDICopy on the first.
bool run_set(fdi_run &run, const std::vector<cabw::cabinet> &set, const std::vector<std::string> &names) {
    for (size_t i = 0; i < set.size(); i++) run.files["m/" + names[i]] = cabw::write(set[i]);
    return run.run("m/", names[0]);
}

// Paths the open callback was asked for, in order.
std::vector<std::string> opened(const fdi_run &run) {
    std::vector<std::string> paths;
    for (const std::string &t : run.trace)
        if (t.compare(0, 5, "open ") == 0) paths.push_back(t.substr(5));
    return paths;
}

bool opened_only(const fdi_run &run, const std::vector<std::string> &allowed) {
    for (const std::string &p : opened(run))
        if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) return false;
    return true;
}

// ---------------------------------------------------------------------------
// A block split across cabinets
// ---------------------------------------------------------------------------

// x starts in a.cab, whose folder runs on; b.cab holds the first part of a
// split block, but b.cab's folder does not run on, so nothing can finish
// that block: the cabinet is damaged, whatever lies beyond.
TEST(CabinetSet, SplitBlockWhereTheFolderDoesNotRunOn) {
    struct row {
        const char *what;
        std::vector<std::string> names;
    };
    const row rows[] = {
        {"b.cab is the last cabinet", {"a.cab", "b.cab"}},
        {"b.cab has a folder after it", {"a.cab", "b.cab", "c.cab"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<cabw::cabinet> set(r.names.size());
        set[0].folders = {folder({block("abc", 3)})};
        set[0].files = {entry("x", 9, 0, cabw::continued_to_next)};
        set[1].folders = {folder({block("def", 0)})};
        set[1].files = {entry("x", 9, 0, cabw::continued_from_prev)};
        if (r.names.size() == 3) {
            // b.cab's split block sits in folder 0, which another folder
            // follows; c.cab would finish the block if it were asked.
            set[1].folders.push_back(folder({block("w", 1)}));
            set[1].files.push_back(entry("w", 1, 0, 1));
            set[2].folders = {folder({block("ghi", 6)})};
            set[2].files = {entry("x", 9, 0, cabw::continued_from_prev)};
        }
        cabw::chain(set, r.names);
        fdi_run run;
        EXPECT_FALSE(run_set(run, set, r.names));
        EXPECT_EQ(run.erf.erfOper, FDIERROR_CORRUPT_CABINET);
        EXPECT_TRUE(opened_only(run, {"m/a.cab", "m/b.cab"}));
        EXPECT_EQ(run.open_handles, 0);
        EXPECT_EQ(run.live_blocks, 0);
    }
}

// ---------------------------------------------------------------------------
// Which cabinet lists which files
// ---------------------------------------------------------------------------

// a.cab: y in folder 0; x in folder 1, which runs on into b.cab.
// b.cab: the rest of x, then z, which starts there in the same folder.
// However a.cab orders x and y, its files come out in folder order, z is
// listed by b.cab once the data has reached it, and every file is
// extracted.
TEST(CabinetSet, FilesStartingInTheNextCabinetAreExtracted) {
    struct row {
        const char *what;
        bool x_first;
    };
    const row rows[] = {
        {"x, which runs on, listed first", true},
        {"x, which runs on, listed last", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> names = {"a.cab", "b.cab"};
        std::vector<cabw::cabinet> set(2);
        set[0].folders = {folder({block("yyyy", 4)}), folder({block("xxxx", 4)})};
        cabw::file x = entry("x", 8, 0, cabw::continued_to_next), y = entry("y", 4, 0, 0);
        set[0].files = r.x_first ? std::vector<cabw::file>{x, y} : std::vector<cabw::file>{y, x};
        set[1].folders = {folder({block("XXXXzzz", 7)})};
        // z's offset counts from the start of the folder in a.cab.
        set[1].files = {entry("x", 8, 0, cabw::continued_from_prev), entry("z", 3, 8, 0)};
        cabw::chain(set, names);
        fdi_run run;
        ASSERT_TRUE(run_set(run, set, names)) << run.erf.erfOper;
        std::vector<std::string> order;
        for (const extracted_file &f : run.out) order.push_back(f.name);
        EXPECT_EQ(order, (std::vector<std::string>{"y", "x", "z"}));
        ASSERT_EQ(run.out.size(), 3u);
        EXPECT_EQ(run.find("x")->data, text("xxxxXXXX"));
        EXPECT_EQ(run.find("y")->data, text("yyyy"));
        EXPECT_EQ(run.find("z")->data, text("zzz"));
        EXPECT_EQ(run.open_handles, 0);
    }
}

// FDICopy on b.cab: its folder 0 began in a.cab, and file offsets count
// from there, so x (continued from a.cab), z and q (starting in b.cab, in
// the same folder) cannot be extracted from b.cab alone: read from b.cab's
// first block, z would get q's bytes. All three are announced as partial
// files and none is written; w, in a folder of its own, is extracted.
// cabextract, given b.cab without a.cab, refuses x, z and q too ("cannot
// be extracted, cabinet set is incomplete") and extracts w.
TEST(CabinetSet, StartedOnALaterCabinetSkipsTheFilesOfTheContinuedFolder) {
    std::vector<std::string> names = {"a.cab", "b.cab"};
    std::vector<cabw::cabinet> set(2);
    set[0].folders = {folder({block("yyyy", 4)}), folder({block("xxxx", 4)})};
    set[0].files = {entry("y", 4, 0, 0), entry("x", 8, 0, cabw::continued_to_next)};
    set[1].folders = {folder({block("XXXXzzzqqqq", 11)}), folder({block("wwww", 4)})};
    set[1].files = {entry("x", 8, 0, cabw::continued_from_prev), entry("z", 3, 8, 0), entry("q", 4, 11, 0),
                    entry("w", 4, 0, 1)};
    cabw::chain(set, names);
    fdi_run run;
    run.files["m/a.cab"] = cabw::write(set[0]);
    run.files["m/b.cab"] = cabw::write(set[1]);
    ASSERT_TRUE(run.run("m/", "b.cab")) << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(run.out[0].name, "w");
    EXPECT_EQ(run.out[0].data, text("wwww"));
    for (const char *partial : {"notify 1 x", "notify 1 z", "notify 1 q"})
        EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), partial), 1) << partial;
    EXPECT_TRUE(opened_only(run, {"m/b.cab"}));
    EXPECT_EQ(run.open_handles, 0);

    testfs::cabextract_result ref = testfs::cabextract_bytes(run.files["m/b.cab"]);
    EXPECT_FALSE(ref.ok);
    ASSERT_EQ(ref.files.size(), 1u) << ref.log;
    EXPECT_EQ(ref.file("w"), text("wwww"));
    for (const char *refused : {"\"x\" cannot", "\"z\" cannot", "\"q\" cannot"})
        EXPECT_NE(ref.log.find(refused), std::string::npos) << ref.log;

    // From a.cab, the whole set is extracted.
    fdi_run whole;
    whole.files = run.files;
    ASSERT_TRUE(whole.run("m/", "a.cab")) << whole.erf.erfOper;
    ASSERT_EQ(whole.out.size(), 5u);
    EXPECT_EQ(whole.find("z")->data, text("zzz"));
    EXPECT_EQ(whole.find("q")->data, text("qqqq"));
    EXPECT_EQ(whole.find("w")->data, text("wwww"));
}

// ---------------------------------------------------------------------------
// The names and indices that link a set
// ---------------------------------------------------------------------------

// x runs from a.cab into the cabinet a.cab names as its next one.
std::vector<cabw::cabinet> two_part_set(const std::string &next_name) {
    std::vector<cabw::cabinet> set(2);
    set[0].folders = {folder({block("abc", 3)})};
    set[0].files = {entry("x", 6, 0, cabw::continued_to_next)};
    set[1].folders = {folder({block("def", 3)})};
    set[1].files = {entry("x", 6, 0, cabw::continued_from_prev)};
    cabw::chain(set, {"a.cab", next_name});
    set[0].next_disk = "disk 1"; // keeps the next-cabinet flag with an empty name
    return set;
}

// A next-cabinet name is joined to the cabinet directory: only a plain file
// name may be, so a cabinet cannot make the library open files elsewhere.
// The name is refused before the open callback sees it.
TEST(CabinetSet, NextCabinetNameMustBeAPlainFileName) {
    struct row {
        const char *name;
        int code;
    };
    const row rows[] = {
        {"b.cab", FDIERROR_NONE},
        {"..\\b.cab", FDIERROR_CABINET_NOT_FOUND},
        {"../b.cab", FDIERROR_CABINET_NOT_FOUND},
        {"sub\\b.cab", FDIERROR_CABINET_NOT_FOUND},
        {"C:b.cab", FDIERROR_CABINET_NOT_FOUND},
        {"CON", FDIERROR_CABINET_NOT_FOUND},
        {"", FDIERROR_CABINET_NOT_FOUND},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("next cabinet \"") + r.name + "\"");
        fdi_run run;
        bool ok = run_set(run, two_part_set(r.name), {"a.cab", r.name});
        EXPECT_EQ(run.erf.erfOper, r.code);
        EXPECT_EQ(run.open_handles, 0);
        if (r.code == FDIERROR_NONE) {
            ASSERT_TRUE(ok);
            ASSERT_EQ(run.out.size(), 1u);
            EXPECT_EQ(run.out[0].data, text("abcdef"));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(opened_only(run, {"m/a.cab"}));
        }
    }
}

// Cabinet indices are 16 bits: the index after 0xffff would be 0 again, and
// a set allowed to wrap could lead a folder round in a circle forever.
TEST(CabinetSet, NoCabinetFollowsIndex0xffff) {
    std::vector<cabw::cabinet> set = two_part_set("b.cab");
    set[0].index = 0xffff;
    set[1].index = 0;
    fdi_run run;
    EXPECT_FALSE(run_set(run, set, {"a.cab", "b.cab"}));
    EXPECT_EQ(run.erf.erfOper, FDIERROR_WRONG_CABINET);
    EXPECT_TRUE(opened_only(run, {"m/a.cab"}));
    EXPECT_EQ(run.open_handles, 0);
}

} // namespace
