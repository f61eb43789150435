// stub_helpers_test.cpp - the stub's portable pieces, run on the host: the
// bounded formatter every message and path goes through, the check that
// keeps a cabinet's file names inside the work directory, the security
// descriptor the work directory is created with, and where the cabinet's
// offsets lie in the package (the same table runs in the x86 cross build
// under Wine: position_x86).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

// The stub builds the formatter freestanding for Windows; it uses nothing
// of either, so it is compiled here as it is. The name check comes with
// the cabinet library.
#include "../../launcher/format.cpp"
#include "../../workarea/dacl.cpp"
#include "position.h"
#include "position_cases.h"
#include "safename.h"

#include <vector>

namespace {

TEST(StubFormat, Conversions) {
    struct row {
        const char *expect;
        std::string got;
    };
    char b[UTF8_BYTES(64)];
    const row rows[] = {
        {"plain", (FormatText(b, 64, "plain"), b)},
        {"a=x b=", (FormatText(b, 64, "a=%s b=%s", "x", ""), b)},
        {"(null)", (FormatText(b, 64, "%s", (const char *)nullptr), b)},
        {"0 7 -7", (FormatText(b, 64, "%d %d %d", 0, 7, -7), b)},
        {"2147483647 -2147483648", (FormatText(b, 64, "%d %d", INT_MAX, INT_MIN), b)},
        {"0 ce ffffffff", (FormatText(b, 64, "%x %x %x", 0u, 206u, 0xffffffffu), b)},
        {"100% %q tail%", (FormatText(b, 64, "100%% %q tail%"), b)},
        {"Internal Error for LocateCab::CreateFile 0(2)",
         (FormatText(b, 64, "Internal Error for %s %d(%x)", "LocateCab::CreateFile", 0, 2u), b)},
        {"C:\\T\\\\PELLOR1a2b", (FormatText(b, 64, "%s\\PELLOR%x", "C:\\T\\", 0x1a2bu), b)},
        {"FDICopy() failed: code 4\n", (FormatText(b, 64, "FDICopy() failed: code %d\n", 4), b)},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.expect);
}

// Writes a text of at most `units` UTF-16 units into a buffer inside a
// larger one, and checks that nothing past the UTF8_BYTES(units) bytes the
// formatter may use moved.
struct bounded {
    char buf[UTF8_BYTES(32) + 16];
    bool fitted;
    bounded(size_t units, const char *format, const char *arg, int number) {
        std::memset(buf, '#', sizeof buf);
        fitted = FormatText(buf, units, format, arg, number);
        for (size_t i = UTF8_BYTES(units); i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "wrote at " << i;
    }
};

std::string repeated(const char *piece, size_t times) {
    std::string out;
    while (times-- > 0) out += piece;
    return out;
}

TEST(StubFormat, NeverWritesPastTheBufferAndSaysWhenItCut) {
    const std::string cjk32 = repeated("\xe4\xb8\xad", 32), cjk31 = repeated("\xe4\xb8\xad", 31);
    struct row {
        size_t units;
        const char *format;
        const char *arg;
        int number;
        const char *expect;
        bool fitted;
    } rows[] = {
        {8, "%s", "abcdefg", 0, "abcdefg", true},        // exactly fits
        {8, "%s", "abcdefgh", 0, "abcdefg", false},      // one too many
        {8, "%s%d", "abcde", 123, "abcde12", false},     // cut inside a number
        {8, "%s%d", "abcd", -1, "abcd-1", true},
        {12, "%s", "a very long text indeed", 0, "a very long", false},
        {1, "%s", "x", 0, "", false},
        {1, "", "", 0, "", true},
        // Limits count UTF-16 units, not bytes: two bytes, three bytes and
        // four bytes (a surrogate pair) take one, one and two units.
        {4, "%s", "\xc3\xa9\xe4\xb8\xad\xd0\x96", 0, "\xc3\xa9\xe4\xb8\xad\xd0\x96", true},
        {3, "%s", "\xc3\xa9\xe4\xb8\xad\xd0\x96", 0, "\xc3\xa9\xe4\xb8\xad", false},
        {4, "%s", "a\xf0\x9f\x98\x80", 0, "a\xf0\x9f\x98\x80", true},
        // Three bytes a unit fill the whole buffer the formatter may use.
        {32, "%s", cjk32.c_str(), 0, cjk31.c_str(), false},
        // A character is never split: a surrogate pair with one unit left
        // is left out, and so is everything after it, even what would fit.
        {3, "%s", "ab\xf0\x9f\x98\x80", 0, "ab", false},
        {4, "%s%d", "ab\xf0\x9f\x98\x80", 5, "ab", false},
        {3, "%s", "a\xe4\xb8\xad\xe4\xb8\xad", 0, "a\xe4\xb8\xad", false},
        // Bytes that are not UTF-8 come out as U+FFFD each, counted as one
        // unit: a stray continuation byte, a sequence cut short by the end,
        // a Windows-1252 byte, an overlong NUL.
        {8, "%s", "a\x80" "b\xe4\xb8", 0, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd", true},
        {8, "%s", "\xe9t\xe9", 0, "\xef\xbf\xbdt\xef\xbf\xbd", true},
        {3, "%s", "\xc0\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd", true},
        {2, "%s", "\xff\xff", 0, "\xef\xbf\xbd", false},
    };
    for (const row &r : rows) {
        bounded out(r.units, r.format, r.arg, r.number);
        EXPECT_STREQ(out.buf, r.expect) << r.format << " in " << r.units;
        EXPECT_EQ(out.fitted, r.fitted) << r.format << " in " << r.units;
    }
}

TEST(StubFormat, ZeroUnitsWritesNothing) {
    char b[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(FormatText(b, 0, "x"));
    EXPECT_EQ(std::string(b, 4), "####");
}

TEST(StubSafeName, AcceptsPlainNames) {
    const char *names[] = {
        "setup.exe", "other.txt", "a", "..a", "a..", "name with spaces.txt",
        "\xc3\xa9t\xc3\xa9.txt",                // UTF-8 above 0x7f: not control characters
        "\xd0\x9f\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82.txt", "\xe4\xb8\xad\xe6\x96\x87",
        "\xf0\x9f\x98\x80.txt",                 // outside the Basic Multilingual Plane
        "a\xef\xbc\x8f" "b", "a\xe2\x88\x95" "b", // fullwidth solidus, division slash: look-alikes
        "\xef\xbc\x9a", "\xef\xbc\x8a",           // fullwidth colon and asterisk
        "\xc2\xa0", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", // edges of the ranges
        "COM0", "LPT0", "COM10", "CONSOLE", "CONx.txt", "xcon", "con_", "LPT", "nul1.txt",
        "COM\xe2\x81\xb4", "LPT\xc2\xb9\xc2\xb9", "COM\xc2\xb9x", "\xc2\xb9" "COM", // superscript four; not alone
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 0u) << n;
}

TEST(StubSafeName, RefusesPathsAsPathNotFound) {
    const char *names[] = {
        "sub\\x.txt", "sub/x.txt", "..\\evil.exe", "../evil.exe", "\\abs.txt", "/abs.txt",
        "C:\\x.txt", "\\\\server\\share\\x", "trailing\\", "con\\x",
        "\xd0\x9f\\x", "\xe4\xb8\xad/\xe4\xb8\xad", "\xff\\x", // a path whatever else is wrong
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 3u) << n;
}

TEST(StubSafeName, RefusesOtherBadNamesAsInvalidName) {
    const char *names[] = {
        nullptr, "", ".", "..", "C:x.txt", "file.txt:stream", ":", "a\tb", "\x01", "end\x1f",
        "\xc2\x80", "a\xc2\x9b" "31m", "\xc2\x9f.txt", "x\xc2\x90", // C1 controls: PAD, CSI, APC, DCS
        "a*b", "a?b", "a<b", "a>b", "a\"b", "a|b", "*.*",
        "CON", "con", "Con.txt", "con.tar.gz", "CON .txt", "PRN", "aux.h", "NUL", "nul.",
        "COM1", "com9.log", "LPT1", "lpt9.txt",
        "COM\xc2\xb9", "com\xc2\xb2.txt", "LPT\xc2\xb3", "lpt\xc2\xb9 .log", // superscript 1, 2, 3
        // Not UTF-8: Windows-1252 bytes, a stray continuation byte, a
        // sequence cut short, overlong forms of '.', '/' and NUL, surrogates,
        // beyond U+10FFFF, five-byte and never-valid bytes.
        "\xe9t\xe9.txt", "\x80", "a\xc3", "a\xe4\xb8", "\xc0\xae", "\xc0\xaf", "\xc0\x80", "\xe0\x80\xaf",
        "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
        "\xed\xa0\xbd\xed\xb8\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 123u) << (n ? n : "(null)");
}

// ------------------------------------------------- the work directory's DACL

// A SID as bytes: revision 1, the count, the 48-bit authority big-endian,
// the subauthorities little-endian.
std::vector<uint8_t> sid_bytes(uint8_t authority, std::vector<uint32_t> subauthorities) {
    std::vector<uint8_t> b = {1, (uint8_t)subauthorities.size(), 0, 0, 0, 0, 0, authority};
    for (uint32_t v : subauthorities)
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

// Read back as the system's SID strings, so a mistake shows as a name.
std::string sid_string(const uint8_t *b, size_t available) {
    if (available < 8 || 8 + 4u * b[1] > available) return "(cut)";
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = authority << 8 | b[i];
    std::string s = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
    for (unsigned i = 0; i < b[1]; ++i) {
        const uint8_t *v = b + 8 + 4 * i;
        s += "-" + std::to_string((uint32_t)v[0] | v[1] << 8 | v[2] << 16 | (uint32_t)v[3] << 24);
    }
    return s;
}

unsigned le16(const uint8_t *b) { return b[0] | b[1] << 8; }
uint32_t le32(const uint8_t *b) { return le16(b) | (uint32_t)le16(b + 2) << 16; }

// What the system's SDDL would write as
// D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;<user>), in the
// self-relative form, field by field.
void expect_work_dir_descriptor(const std::vector<uint8_t> &user, const std::string &user_name) {
    SCOPED_TRACE(user_name);
    // Guard bytes after the buffer the stub gives the builder.
    std::vector<uint8_t> out(DACL_DESCRIPTOR_BYTES + 16, 0xcc);
    uint32_t length = BuildWorkDirDescriptor(out.data(), user.data(), (uint32_t)user.size());
    ASSERT_EQ(length, 20u + 8 + (8 + 12) + (8 + 16) + (8 + 8 + 4u * user[1]));
    for (size_t i = length; i < out.size(); ++i) ASSERT_EQ(out[i], 0xcc) << "wrote at " << i;
    const uint8_t *d = out.data();

    // Header: revision 1; SE_DACL_PRESENT, SE_DACL_PROTECTED (nothing
    // inherited from the temporary directory), SE_SELF_RELATIVE; no owner,
    // group or SACL; the DACL right after the header.
    EXPECT_EQ(d[0], 1u);
    EXPECT_EQ(d[1], 0u);
    EXPECT_EQ(le16(d + 2), 0x0004u | 0x1000u | 0x8000u);
    EXPECT_EQ(le32(d + 4), 0u);
    EXPECT_EQ(le32(d + 8), 0u);
    EXPECT_EQ(le32(d + 12), 0u);
    ASSERT_EQ(le32(d + 16), 20u);

    // The ACL: revision 2 (ACL_REVISION), its size to the end, 3 entries.
    const uint8_t *acl = d + 20;
    EXPECT_EQ(acl[0], 2u);
    EXPECT_EQ(acl[1], 0u);
    EXPECT_EQ(le16(acl + 2), length - 20);
    ASSERT_EQ(le16(acl + 4), 3u);
    EXPECT_EQ(le16(acl + 6), 0u);

    // Each entry: ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE |
    // CONTAINER_INHERIT_ACE (files and subdirectories get it too), its size
    // (a multiple of 4, ending where its SID ends), FILE_ALL_ACCESS.
    const std::string expected[3] = {"S-1-5-18", "S-1-5-32-544", user_name};
    size_t at = 8;
    for (const std::string &sid : expected) {
        SCOPED_TRACE(sid);
        ASSERT_LE(at + 8, le16(acl + 2));
        const uint8_t *ace = acl + at;
        unsigned size = le16(ace + 2);
        EXPECT_EQ(ace[0], 0u);
        EXPECT_EQ(ace[1], 0x01u | 0x02u);
        EXPECT_EQ(le32(ace + 4), 0x001F01FFu);
        EXPECT_EQ(size % 4, 0u);
        EXPECT_EQ(size, 8 + 8 + 4u * ace[9]);
        EXPECT_EQ(sid_string(ace + 8, size - 8), sid);
        at += size;
    }
    EXPECT_EQ(at, le16(acl + 2)) << "the entries do not fill the ACL";
}

TEST(StubWorkDirDescriptor, GrantsSystemAdministratorsAndTheUserOnly) {
    expect_work_dir_descriptor(sid_bytes(5, {21, 3623811015u, 3361044348u, 30300820u, 1013}),
                               "S-1-5-21-3623811015-3361044348-30300820-1013");
    // The user may be SYSTEM itself (a deployment tool's service).
    expect_work_dir_descriptor(sid_bytes(5, {18}), "S-1-5-18");
    // The longest SID there is: 15 subauthorities, 68 bytes, and no byte
    // past the buffer.
    expect_work_dir_descriptor(sid_bytes(5, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4294967295u}),
                               "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-4294967295");
}

// The token gives its SID inside a larger buffer: only the SID's own
// bytes are copied, however many follow it.
TEST(StubWorkDirDescriptor, TakesTheSidsOwnLength) {
    std::vector<uint8_t> user = sid_bytes(5, {21, 7, 8, 9, 1001});
    user.resize(user.size() + 40, 0xee);
    expect_work_dir_descriptor(user, "S-1-5-21-7-8-9-1001");
}

TEST(StubWorkDirDescriptor, RefusesAMalformedSid) {
    std::vector<uint8_t> good = sid_bytes(5, {21, 7, 8, 9, 1001});
    struct row {
        const char *what;
        std::vector<uint8_t> sid;
        uint32_t available;
    };
    std::vector<uint8_t> revision = good, count = sid_bytes(5, std::vector<uint32_t>(16, 1));
    revision[0] = 2;
    const row rows[] = {
        {"cut in its subauthorities", good, (uint32_t)good.size() - 1},
        {"cut in its header", good, 7},
        {"nothing at all", good, 0},
        {"revision 2", revision, (uint32_t)revision.size()},
        {"16 subauthorities", count, (uint32_t)count.size()},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> out(DACL_DESCRIPTOR_BYTES, 0xcc);
        EXPECT_EQ(BuildWorkDirDescriptor(out.data(), r.sid.data(), r.available), 0u) << r.what;
    }
}

// A stored name without the UTF-8 flag reaches the check decoded from the
// code page it was written in. Bytes 0x80-0x9F are letters there (in the
// OEM code pages "M\x81ller" is "Müller"), and those the ANSI code page
// leaves undefined decode to C1 controls: such names pass. Everything else
// is checked as in a UTF-8 name.
TEST(StubSafeName, C1ControlsOnlyInNamesThatWereUtf8) {
    struct row {
        const char *name;
        unsigned as_utf8, from_code_page;
    } rows[] = {
        {"M\xc2\x81ller.txt", 123, 0},  // 81, undefined in cp1252: U+0081
        {"\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d", 123, 0},
        {"a\xc2\x9b" "31m", 123, 0},
        {"\xe2\x82\xac" "uro.txt", 0, 0},  // 80 in cp1252: the euro sign
        {"\xc2\xa0nbsp", 0, 0},
        {"a\x1b[31m", 123, 123},         // C0 controls are refused either way
        {"\xc2\x81\\x", 3, 3},
        {"CON", 123, 123},
        {"\xc2\x81:x", 123, 123},
    };
    for (const row &r : rows) {
        EXPECT_EQ(CheckPlainFileName(r.name, NAME_AS_UTF8), r.as_utf8) << r.name;
        EXPECT_EQ(CheckPlainFileName(r.name, NAME_FROM_CODE_PAGE), r.from_code_page) << r.name;
    }
}

// The seek callback's arithmetic: a cabinet offset below 2^31 may lie past
// 2^31 in the package, and a position past the library's offsets is
// refused, never cut to 32 bits.
TEST(StubPosition, CabinetOffsetsAndPackagePositions) {
    for (const position_case &c : kPositionCases) {
        int64_t position = -1;
        EXPECT_EQ(PackagePosition(c.sfx, c.offset, &position), c.ok) << c.sfx << " " << c.offset;
        if (c.ok) {
            EXPECT_EQ(position, c.position) << c.sfx << " " << c.offset;
        }
    }
    for (const offset_case &c : kOffsetCases) EXPECT_EQ(CabinetOffset(c.sfx, c.position), c.offset) << c.position;
    for (const seek_case &c : kSeekCases) {
        int64_t position = 0;
        EXPECT_EQ(SeekPosition(c.window, c.current, c.size, c.distance, c.origin, &position), c.offset)
            << c.origin << " " << c.distance;
        EXPECT_EQ(position, c.position) << c.origin << " " << c.distance;
    }
}

} // namespace
