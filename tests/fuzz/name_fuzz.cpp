// name_fuzz.cpp - the name rule (fdi/safename.cpp) against a second reading
// of what it must refuse, and pellor-pack's checks against the rule.
//
// The input is a list of names separated by NUL bytes. Each name is checked
// as it stands (UTF-8), and as a cabinet's unflagged name read through
// Windows-1252 (StoredNameToUtf8, as pellor-extract and pellor-pack read
// it). For each:
//  - CheckPlainFileName answers 0, NAME_ERROR_PATH_NOT_FOUND exactly when
//    the name holds '\\' or '/', or NAME_ERROR_INVALID_NAME exactly when the
//    reading below finds the name empty, "." or "..", not well-formed
//    UTF-8, holding a control character (below U+0020, and U+0080-U+009F
//    in a name that was UTF-8 to begin with) or one of : * ? " < > | (':'
//    covers drives and streams), or a device name (CON, PRN, AUX, NUL,
//    COM1-9, LPT1-9, COM/LPT with superscript 1-3, CONIN$ and CONOUT$, in
//    any case, alone or before a dot, spaces before the dot ignored), or
//    ending in a space or a dot;
//  - Utf8Sequence agrees with the table of well-formed sequences at every
//    byte of the name, and never reads past its terminator (each name sits
//    in a buffer of exactly its length plus one);
//  - the Windows-1252 reading always gives well-formed UTF-8;
//  - pellor-pack calls a name invalid UTF-8 exactly when the table does,
//    refuses exactly the names the rule refuses (saying so for a name
//    ending in a space or a dot, as "Windows cannot create"), and accepts
//    the others.
#include "fuzz_targets.h"

#include <string.h>

#include <string>
#include <vector>

#include "cab_format.h"
#include "cabnames.h"
#include "pack_names.h"
#include "safename.h"

namespace {

// Well-formed UTF-8, as the Unicode standard tabulates it: for each lead
// byte range, the sequence length and the range of the second byte (the
// others are always 80..BF).
struct utf8_row {
    uint8_t lead_lo, lead_hi;
    unsigned length;
    uint8_t second_lo, second_hi;
};
const utf8_row utf8_table[] = {
    {0x01, 0x7f, 1, 0, 0},          {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
    {0xe1, 0xec, 3, 0x80, 0xbf},    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
    {0xf0, 0xf0, 4, 0x90, 0xbf},    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

// Length of the well-formed sequence at p (0 when there is none) and its
// code point.
unsigned reference_sequence(const uint8_t *p, uint32_t &code) {
    for (const utf8_row &r : utf8_table) {
        if (p[0] < r.lead_lo || p[0] > r.lead_hi) continue;
        if (r.length == 1) {
            code = p[0];
            return 1;
        }
        if (p[1] < r.second_lo || p[1] > r.second_hi) return 0;
        for (unsigned i = 2; i < r.length; i++)
            if (p[i] < 0x80 || p[i] > 0xbf) return 0;
        static const uint8_t lead_mask[] = {0, 0, 0x1f, 0x0f, 0x07};
        code = p[0] & lead_mask[r.length];
        for (unsigned i = 1; i < r.length; i++) code = code << 6 | (p[i] & 0x3f);
        return r.length;
    }
    return 0;
}

// Code points of a name; false when it is not well-formed UTF-8.
bool reference_decode(const std::string &name, std::vector<uint32_t> &cps) {
    cps.clear();
    const uint8_t *p = (const uint8_t *)name.c_str();
    while (*p) {
        uint32_t c;
        unsigned n = reference_sequence(p, c);
        if (n == 0) return false;
        cps.push_back(c);
        p += n;
    }
    return true;
}

uint32_t ascii_upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

bool is_device(const std::vector<uint32_t> &cps) {
    std::vector<uint32_t> base;
    for (uint32_t c : cps) {
        if (c == '.') break;
        base.push_back(ascii_upper(c));
    }
    while (!base.empty() && base.back() == ' ') base.pop_back();
    auto is = [&](const char *w) {
        if (base.size() < 3) return false;
        for (size_t i = 0; i < 3; i++)
            if (base[i] != (uint32_t)w[i]) return false;
        return true;
    };
    if (base.size() == 3 && (is("CON") || is("PRN") || is("AUX") || is("NUL"))) return true;
    const std::vector<uint32_t> conin = {'C', 'O', 'N', 'I', 'N', '$'}, conout = {'C', 'O', 'N', 'O', 'U', 'T', '$'};
    if (base == conin || base == conout) return true;
    if (base.size() != 4 || !(is("COM") || is("LPT"))) return false;
    uint32_t d = base[3];
    return (d >= '1' && d <= '9') || d == 0xb9 || d == 0xb2 || d == 0xb3;
}

// Why the rule must refuse a name without a separator; null when it must
// accept it.
const char *must_refuse(const std::string &name, NameSource source) {
    if (name.empty()) return "empty";
    if (name == "." || name == "..") return "a dot name";
    std::vector<uint32_t> cps;
    if (!reference_decode(name, cps)) return "not well-formed UTF-8";
    for (uint32_t c : cps) {
        if (c < 0x20) return "a control character";
        if (c >= 0x80 && c <= 0x9f && source == NAME_AS_UTF8) return "a C1 control character";
        if (c < 0x80 && strchr(":*?\"<>|", (int)c)) return "a reserved character";
    }
    if (is_device(cps)) return "a device name";
    if (cps.back() == ' ' || cps.back() == '.') return "a trailing space or dot";
    return nullptr;
}

// The rule on one name, in a buffer of exactly its size; and Utf8Sequence
// at each of its bytes.
unsigned check_exact(const std::string &name, NameSource source) {
    char *buf = static_cast<char *>(malloc(name.size() + 1));
    FUZZ_CHECK(buf, "out of memory");
    memcpy(buf, name.c_str(), name.size() + 1);
    unsigned why = CheckPlainFileName(buf, source);
    for (size_t i = 0; i < name.size(); i++) {
        uint32_t ours = 0xffffffffu, theirs = 0xffffffffu;
        unsigned n = Utf8Sequence(buf + i, &ours);
        unsigned m = reference_sequence((const uint8_t *)buf + i, theirs);
        FUZZ_CHECK(n == m && (n == 0 || ours == theirs),
                   "Utf8Sequence at byte %zu of a %zu-byte name: %u bytes, U+%04X; well-formed: %u bytes, U+%04X", i,
                   name.size(), n, ours, m, theirs);
    }
    free(buf);
    return why;
}

std::string shown(const std::string &name) {
    std::string s;
    char hex[8];
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += (char)c;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    return s;
}

// The rule's answer on a name (UTF-8 as the stub and the tools see it).
unsigned check_rule(const std::string &name, NameSource source) {
    unsigned why = check_exact(name, source);
    bool separator = name.find_first_of("\\/") != std::string::npos;
    FUZZ_CHECK(why == 0 || why == NAME_ERROR_PATH_NOT_FOUND || why == NAME_ERROR_INVALID_NAME,
               "\"%s\": code %u", shown(name).c_str(), why);
    FUZZ_CHECK((why == NAME_ERROR_PATH_NOT_FOUND) == separator, "\"%s\": code %u, %s separator",
               shown(name).c_str(), why, separator ? "with a" : "without");
    if (!separator) {
        const char *reason = must_refuse(name, source);
        FUZZ_CHECK((why != 0) == (reason != nullptr), "\"%s\" (%s): %s but the rule says %u", shown(name).c_str(),
                   source == NAME_AS_UTF8 ? "UTF-8" : "from a code page", reason ? reason : "a plain name", why);
    }
    return why;
}

// pellor-pack on a name whose UTF-8 form is `utf8` and whose rule answer
// is `why`.
void check_pack(const std::string &stored, uint16_t attribs, bool from_cabinet, const std::string &utf8,
                unsigned why) {
    pack_verdict v = pack_check_name(stored, attribs, from_cabinet);
    if (v == pack_verdict::unavailable) return;
    std::vector<uint32_t> cps;
    bool valid = reference_decode(utf8, cps);
    const bool trailing = !utf8.empty() && (utf8.back() == ' ' || utf8.back() == '.') && utf8 != "." && utf8 != "..";
    pack_verdict expect = !valid                                          ? pack_verdict::not_utf8
                          : why == 0                                      ? pack_verdict::accepted
                          : why == NAME_ERROR_INVALID_NAME && trailing ? pack_verdict::windows_refuses
                                                                          : pack_verdict::stub_refuses;
    FUZZ_CHECK(v == expect, "pellor-pack (%s, attributes %#x) on \"%s\": verdict %d, expected %d",
               from_cabinet ? "from a cabinet" : "a file", attribs, shown(stored).c_str(), (int)v, (int)expect);
}

} // namespace

int fuzz_names(const uint8_t *data, size_t size) {
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t i = 0; i <= size && names.size() < 64; i++) {
        if (i == size || data[i] == 0) {
            names.emplace_back((const char *)data + start, i - start);
            start = i + 1;
        }
    }
    for (const std::string &name : names) {
        // As UTF-8: a file given to pellor-pack, a flagged cabinet name.
        unsigned why = check_rule(name, NAME_AS_UTF8);
        check_pack(name, cabfmt::attr_name_is_utf8, false, name, why);
        check_pack(name, cabfmt::attr_name_is_utf8, true, name, why);

        // As an unflagged cabinet name: read through Windows-1252, whose
        // bytes below 0x80 stay as they are.
        std::string converted = StoredNameToUtf8(name.c_str(), 0);
        std::vector<uint32_t> cps;
        FUZZ_CHECK(reference_decode(converted, cps), "\"%s\" read as Windows-1252 is not well-formed UTF-8",
                   shown(name).c_str());
        FUZZ_CHECK(cps.size() == name.size(), "\"%s\" read as Windows-1252 gives %zu characters",
                   shown(name).c_str(), cps.size());
        unsigned why_converted = check_rule(converted, NAME_FROM_CODE_PAGE);
        check_pack(name, 0, true, converted, why_converted);
    }
    return 0;
}
