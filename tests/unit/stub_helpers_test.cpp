// stub_helpers_test.cpp - the stub's portable pieces, run on the host: the
// bounded formatter every message and path goes through, and the check
// that keeps a cabinet's file names inside the work directory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

// The stub builds the formatter freestanding for Windows; it uses nothing
// of either, so it is compiled here as it is. The name check comes with
// the cabinet library.
#include "../../launcher/format.cpp"
#include "safename.h"

namespace {

TEST(StubFormat, Conversions) {
    struct row {
        const char *expect;
        std::string got;
    };
    char b[64];
    const row rows[] = {
        {"plain", (FormatText(b, sizeof b, "plain"), b)},
        {"a=x b=", (FormatText(b, sizeof b, "a=%s b=%s", "x", ""), b)},
        {"(null)", (FormatText(b, sizeof b, "%s", (const char *)nullptr), b)},
        {"0 7 -7", (FormatText(b, sizeof b, "%d %d %d", 0, 7, -7), b)},
        {"2147483647 -2147483648", (FormatText(b, sizeof b, "%d %d", INT_MAX, INT_MIN), b)},
        {"0 ce ffffffff", (FormatText(b, sizeof b, "%x %x %x", 0u, 206u, 0xffffffffu), b)},
        {"100% %q tail%", (FormatText(b, sizeof b, "100%% %q tail%"), b)},
        {"Internal Error for LocateCab::CreateFile 0(2)",
         (FormatText(b, sizeof b, "Internal Error for %s %d(%x)", "LocateCab::CreateFile", 0, 2u), b)},
        {"C:\\T\\\\PELLOR1a2b", (FormatText(b, sizeof b, "%s\\PELLOR%x", "C:\\T\\", 0x1a2bu), b)},
        {"FDICopy() failed: code 4\n", (FormatText(b, sizeof b, "FDICopy() failed: code %d\n", 4), b)},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.expect);
}

// Writes into a buffer of `size` inside a larger one, and checks that
// nothing past `size` moved.
struct bounded {
    char buf[32];
    bool fitted;
    bounded(size_t size, const char *format, const char *arg, int number) {
        std::memset(buf, '#', sizeof buf);
        fitted = FormatText(buf, size, format, arg, number);
        for (size_t i = size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "wrote at " << i;
    }
};

TEST(StubFormat, NeverWritesPastTheBufferAndSaysWhenItCut) {
    struct row {
        size_t size;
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
    };
    for (const row &r : rows) {
        bounded out(r.size, r.format, r.arg, r.number);
        EXPECT_STREQ(out.buf, r.expect) << r.format << " in " << r.size;
        EXPECT_EQ(out.fitted, r.fitted) << r.format << " in " << r.size;
    }
}

TEST(StubFormat, ZeroSizeWritesNothing) {
    char b[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(FormatText(b, 0, "x"));
    EXPECT_EQ(std::string(b, 4), "####");
}

TEST(StubSafeName, AcceptsPlainNames) {
    const char *names[] = {
        "setup.exe", "other.txt", "a", "..a", "a..", "name with spaces.txt",
        "\xe9t\xe9.txt",          // bytes above 0x7f are not control characters
        "COM0", "LPT0", "COM10", "CONSOLE", "CONx.txt", "xcon", "con_", "LPT", "nul1.txt",
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 0u) << n;
}

TEST(StubSafeName, RefusesPathsAsPathNotFound) {
    const char *names[] = {
        "sub\\x.txt", "sub/x.txt", "..\\evil.exe", "../evil.exe", "\\abs.txt", "/abs.txt",
        "C:\\x.txt", "\\\\server\\share\\x", "trailing\\", "con\\x",
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 3u) << n;
}

TEST(StubSafeName, RefusesOtherBadNamesAsInvalidName) {
    const char *names[] = {
        nullptr, "", ".", "..", "C:x.txt", "file.txt:stream", ":", "a\tb", "\x01", "end\x1f",
        "CON", "con", "Con.txt", "con.tar.gz", "CON .txt", "PRN", "aux.h", "NUL", "nul.",
        "COM1", "com9.log", "LPT1", "lpt9.txt",
    };
    for (const char *n : names) EXPECT_EQ(CheckPlainFileName(n), 123u) << (n ? n : "(null)");
}

} // namespace
