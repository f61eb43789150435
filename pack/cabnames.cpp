// cabnames.cpp - stored names to UTF-8 (see cabnames.h).
#include "cabnames.h"

#include "cab_format.h"

namespace {

// Windows-1252 0x80-0x9f. The five bytes the code page leaves undefined
// (81, 8d, 8f, 90, 9d) map to the C1 controls of the same value, as
// Windows itself converts them; 0xa0-0xff are U+00A0-U+00FF.
const uint16_t kCp1252High[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
    0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008d, 0x017d, 0x008f,
    0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
    0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
};

void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xc0 | c >> 6);
        out += (char)(0x80 | (c & 0x3f));
    } else {
        out += (char)(0xe0 | c >> 12);
        out += (char)(0x80 | (c >> 6 & 0x3f));
        out += (char)(0x80 | (c & 0x3f));
    }
}

} // namespace

std::string StoredNameToUtf8(const char *stored, uint16_t attribs) {
    if (attribs & cabfmt::attr_name_is_utf8) return stored;
    std::string out;
    for (const unsigned char *p = (const unsigned char *)stored; *p; ++p)
        append_utf8(out, *p >= 0x80 && *p < 0xa0 ? kCp1252High[*p - 0x80] : *p);
    return out;
}
