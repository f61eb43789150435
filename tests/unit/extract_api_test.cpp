// The library's own interface (fdi::extract): callbacks with the caller's
// context, going on past a damaged folder, following a whole set. FDICopy
// is the same code with no flags; cabinet_test.cpp and cabinet_set_test.cpp
// hold what that does.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "fdi_harness.h"

namespace {

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes filled(size_t n, char c) { return bytes(n, (uint8_t)c); }

cabw::file entry(const std::string &name, uint32_t size, uint32_t offset, uint16_t folder) {
    cabw::file f;
    f.name = name;
    f.size = size;
    f.offset = offset;
    f.folder = folder;
    return f;
}

cabw::block stored(const std::string &data, uint16_t uncomp) {
    cabw::block b;
    b.data = text(data);
    b.uncomp = uncomp;
    return b;
}

cabw::folder folder(std::vector<cabw::block> blocks) {
    cabw::folder f;
    f.blocks = std::move(blocks);
    return f;
}

std::string data_of(const fdi_run &run, const std::string &name) {
    const extracted_file *f = run.find(name);
    if (!f || f->lost) return "<none>";
    return std::string(f->data.begin(), f->data.end());
}

// Names extracted whole, in order, and names lost with their causes.
std::string outcome(const fdi_run &run) {
    std::string s;
    for (const extracted_file &f : run.out)
        if (!f.lost) s += f.name + " ";
    s += "|";
    for (const fdi_run::lost_file &l : run.lost)
        s += " " + l.name + (l.had_output ? "*" : "") + ":" + std::to_string(l.cause);
    return s;
}

// ---------------------------------------------------------------------------
// Going on past damage
// ---------------------------------------------------------------------------

// Folder 0 (stored, three 1000-byte blocks) holds a (block 0), b (blocks 1
// and 2), c and d (block 2); folder 1 holds e. Each row damages something
// and says which files come out whole and which are lost, and why: an
// output open at the damage is handed back (*), the files after it are lost
// unopened, and the next folder is extracted.
TEST(ExtractPastDamage, LosesTheFolderFromTheDamageOn) {
    struct row {
        const char *what;
        void (*damage)(cabw::cabinet &);
        const char *expect;
    };
    const row rows[] = {
        {"nothing", [](cabw::cabinet &) {}, "a b c d e |"},
        {"block 1's checksum", [](cabw::cabinet &c) { c.folders[0].blocks[1].checksum_xor = 1; },
         "a e | b*:4 c:4 d:4"},
        {"block 2's checksum (b open, c and d not yet)",
         [](cabw::cabinet &c) { c.folders[0].blocks[2].checksum_xor = 1; }, "a e | b*:4 c:4 d:4"},
        {"block 0's checksum", [](cabw::cabinet &c) { c.folders[0].blocks[0].checksum_xor = 1; },
         "e | a*:4 b:4 c:4 d:4"},
        {"a stored block of the wrong size", [](cabw::cabinet &c) { c.folders[0].blocks[1].uncomp = 999; },
         "a e | b*:7 c:7 d:7"},
        {"an unknown method in folder 0", [](cabw::cabinet &c) { c.folders[0].comp_type = 7; },
         "e | a:6 b:6 c:6 d:6"},
        {"an entry past its folder's blocks", [](cabw::cabinet &c) { c.files[2].offset = 5000; },
         "a b d e | c*:4"},
        {"an entry naming a folder that does not exist", [](cabw::cabinet &c) { c.files[1].folder = 9; },
         "a c d e | b:4"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cabw::cabinet cab;
        cab.folders = {cabw::stored_folder(filled(3000, 'x'), 1000), cabw::stored_folder(text("eee"))};
        cab.files = {entry("a", 1000, 0, 0), entry("b", 1500, 1000, 0), entry("c", 200, 2500, 0),
                     entry("d", 300, 2700, 0), entry("e", 3, 0, 1)};
        r.damage(cab);
        fdi_run run;
        run.native = true;
        run.flags = fdi::go_on_past_damage;
        run.run_bytes(cabw::write(cab));
        EXPECT_EQ(run.result, FDIERROR_NONE);
        EXPECT_EQ(outcome(run), r.expect);
        EXPECT_EQ(run.lost_count, run.lost.size());
        EXPECT_EQ(run.open_handles, 0);
        EXPECT_EQ(run.live_blocks, 0);
    }
}

// Without a count of the lost files, the result says they were lost; and
// without the flag, the first damage ends the extraction as FDICopy's does.
TEST(ExtractPastDamage, ResultWithoutACountAndWithoutTheFlag) {
    cabw::cabinet cab;
    cab.folders = {cabw::mszip_folder(filled(70000, 'm')), cabw::stored_folder(text("ok"))};
    cab.folders[0].blocks[1].data[5] ^= 0x55;
    cab.folders[0].blocks[1].checksum = false;
    cab.files = {entry("m", 70000, 0, 0), entry("k", 2, 0, 1)};
    struct row {
        uint32_t flags;
        bool count;
        int result;
        const char *expect;
    };
    const row rows[] = {
        {fdi::go_on_past_damage, true, FDIERROR_NONE, "k | m*:7"},
        {fdi::go_on_past_damage, false, FDIERROR_MDI_FAIL, "k | m*:7"},
        {0, true, FDIERROR_MDI_FAIL, "m |"},
    };
    for (const row &r : rows) {
        fdi_run run;
        run.native = true;
        run.flags = r.flags;
        run.count_lost = r.count;
        run.run_bytes(cabw::write(cab));
        EXPECT_EQ(run.result, r.result);
        // Without the flag the library closes the output it fails in.
        EXPECT_EQ(outcome(run), r.expect);
        EXPECT_EQ(run.open_handles, 0);
    }
}

// Names over the same bytes are open together; damage under them loses all
// of them, each handed back once.
TEST(ExtractPastDamage, EveryOutputOpenAtTheDamageIsHandedBack) {
    cabw::cabinet cab;
    cab.folders = {cabw::stored_folder(filled(3000, 'y'), 1000)};
    cab.folders[0].blocks[2].checksum_xor = 1;
    cab.files = {entry("whole", 3000, 0, 0), entry("same", 3000, 0, 0), entry("inner", 1500, 1000, 0),
                 entry("empty", 0, 1000, 0), entry("head", 900, 0, 0)};
    fdi_run run;
    run.native = true;
    run.flags = fdi::go_on_past_damage;
    run.run_bytes(cabw::write(cab));
    EXPECT_EQ(run.result, FDIERROR_NONE);
    EXPECT_EQ(outcome(run), "head empty | whole*:4 same*:4 inner*:4");
    EXPECT_EQ(run.open_handles, 0);
}

// The caller's abort at a lost file ends the extraction.
TEST(ExtractPastDamage, AbortAtALostFile) {
    cabw::cabinet cab;
    cab.folders = {cabw::stored_folder(filled(2000, 'z'), 1000), cabw::stored_folder(text("later"))};
    cab.folders[0].blocks[0].checksum_xor = 1;
    cab.files = {entry("a", 2000, 0, 0), entry("b", 5, 0, 1)};
    fdi_run run;
    run.native = true;
    run.flags = fdi::go_on_past_damage;
    run.notify_result[fdi::notify_lost_file] = -1;
    run.run_bytes(cabw::write(cab));
    EXPECT_EQ(run.result, FDIERROR_USER_ABORT);
    EXPECT_EQ(run.find("b"), nullptr);
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);
}

// ---------------------------------------------------------------------------
// Following a whole set
// ---------------------------------------------------------------------------

struct set_case {
    std::vector<cabw::cabinet> cabs;
    std::vector<std::string> names;
};

fdi_run run_set(const set_case &s, uint32_t flags, const std::set<std::string> &skip = {},
                const std::vector<std::string> &missing = {}) {
    fdi_run run;
    for (size_t i = 0; i < s.cabs.size(); i++)
        if (std::find(missing.begin(), missing.end(), s.names[i]) == missing.end())
            run.files["m/" + s.names[i]] = cabw::write(s.cabs[i]);
    run.native = true;
    run.flags = flags;
    run.skip = skip;
    run.run("m/", s.names[0]);
    return run;
}

// a.cab ends on a folder boundary: b.cab's folder 0 starts afresh there.
set_case boundary_set() {
    set_case s;
    s.names = {"a.cab", "b.cab"};
    s.cabs.resize(2);
    s.cabs[0].folders = {folder({stored("one", 3)})};
    s.cabs[0].files = {entry("x", 3, 0, 0)};
    s.cabs[1].folders = {folder({stored("two", 3)}), folder({stored("three", 5)})};
    s.cabs[1].files = {entry("y", 3, 0, 0), entry("z", 5, 0, 1)};
    cabw::chain(s.cabs, s.names);
    return s;
}

// r runs from a.cab through b.cab into c.cab; c.cab has a file of its own
// after it in the same folder, and another folder.
set_case three_cabinet_set() {
    set_case s;
    s.names = {"a.cab", "b.cab", "c.cab"};
    s.cabs.resize(3);
    s.cabs[0].folders = {folder({stored("head", 4)}), folder({stored("AAAA", 4)})};
    s.cabs[0].files = {entry("h", 4, 0, 0), entry("r", 12, 0, cabw::continued_to_next)};
    s.cabs[1].folders = {folder({stored("BBBB", 4)})};
    s.cabs[1].files = {entry("r", 12, 0, cabw::continued_prev_and_next)};
    s.cabs[2].folders = {folder({stored("CCCCtail", 8)}), folder({stored("own", 3)})};
    s.cabs[2].files = {entry("r", 12, 0, cabw::continued_from_prev), entry("t", 4, 12, 0), entry("o", 3, 0, 1)};
    cabw::chain(s.cabs, s.names);
    return s;
}

TEST(ExtractWholeSet, EveryCabinetIsListed) {
    struct row {
        const char *what;
        set_case set;
        uint32_t flags;
        std::set<std::string> skip;
        const char *expect;
    };
    const row rows[] = {
        {"ends on a folder boundary, as FDICopy", boundary_set(), 0, {}, "x |"},
        {"ends on a folder boundary, followed", boundary_set(), fdi::follow_whole_set, {}, "x y z |"},
        {"a file continued across three cabinets", three_cabinet_set(), fdi::follow_whole_set, {}, "h r t o |"},
        {"the same as FDICopy", three_cabinet_set(), 0, {}, "h r t o |"},
        // Nothing leads the data into b.cab and c.cab: the listing goes on
        // by itself, and t is decoded from where its folder began.
        {"the file running on skipped, followed", three_cabinet_set(), fdi::follow_whole_set, {"r"}, "h t o |"},
        {"the file running on skipped, as FDICopy", three_cabinet_set(), 0, {"r"}, "h |"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fdi_run run = run_set(r.set, r.flags, r.skip);
        EXPECT_EQ(run.result, FDIERROR_NONE);
        EXPECT_EQ(outcome(run), r.expect);
        EXPECT_EQ(run.open_handles, 0);
        EXPECT_EQ(run.live_blocks, 0);
        if (run.find("t")) {
            EXPECT_EQ(data_of(run, "t"), "tail");
        }
        if (run.find("r")) {
            EXPECT_EQ(data_of(run, "r"), "AAAABBBBCCCC");
        }
    }
}

// A next cabinet that is missing ends a followed set with the error, after
// the files before it; the caller is asked for it first (fdintNEXT_CABINET)
// and learns its name there.
TEST(ExtractWholeSet, MissingNextCabinet) {
    fdi_run run = run_set(boundary_set(), fdi::follow_whole_set | fdi::go_on_past_damage, {}, {"b.cab"});
    EXPECT_EQ(run.result, FDIERROR_CABINET_NOT_FOUND);
    EXPECT_EQ(outcome(run), "x |");
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "notify 4 b.cab"), run.trace.end());
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);
}

// Damage in a folder that runs on loses the part of it the next cabinet
// lists too; that cabinet's other folder is extracted.
TEST(ExtractWholeSet, DamageInAFolderThatRunsOn) {
    set_case s = three_cabinet_set();
    s.cabs[0].folders[1].blocks[0].checksum_xor = 1;
    fdi_run run = run_set(s, fdi::follow_whole_set | fdi::go_on_past_damage);
    EXPECT_EQ(run.result, FDIERROR_NONE);
    EXPECT_EQ(outcome(run), "h o | r*:4 t*:4");
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);
}

} // namespace
