// cabnames_test.cpp - stored names as the host tools write them: UTF-8
// names as they stand, the others read as Windows-1252.
#include <gtest/gtest.h>

#include <string>

#include "cabnames.h"

namespace {

TEST(StoredNames, BecomeUtf8AsTheLauncherReadsThem) {
    struct row {
        const char *stored;
        uint16_t attribs;
        const char *expect;
    } rows[] = {
        {"setup.exe", 0x20, "setup.exe"},
        {"setup.exe", 0xa0, "setup.exe"},
        // Unflagged: one character a byte, through Windows-1252.
        {"\xc9t\xe9.txt", 0x20, "\xc3\x89t\xc3\xa9.txt"},
        {"\x80\x9f\xa0\xff", 0, "\xe2\x82\xac\xc5\xb8\xc2\xa0\xc3\xbf"},
        {"\x81\x8d\x8f\x90\x9d", 0, "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"}, // undefined in the code page
        {"\x85\x99\x92", 0, "\xe2\x80\xa6\xe2\x84\xa2\xe2\x80\x99"},
        // UTF-8 bytes without the flag are Windows-1252 too.
        {"\xc3\xa9", 0, "\xc3\x83\xc2\xa9"},
        // Flagged: as stored, well-formed or not (the name check refuses
        // the latter); other attributes do not matter.
        {"\xd0\x9f\xe4\xb8\xad\xf0\x9f\x98\x80", 0x80, "\xd0\x9f\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"\xe9", 0x80 | 0x01, "\xe9"},
        {"", 0, ""},
    };
    for (const row &r : rows) EXPECT_EQ(StoredNameToUtf8(r.stored, r.attribs), r.expect) << r.stored;
}

} // namespace
