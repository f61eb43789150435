// names.cpp - the checks on stored names (see pack.h).
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "cabnames.h"
#include "pack.h"
#include "safename.h"

namespace pack {

namespace {

// Code points of a UTF-8 name; false when it is not well-formed UTF-8, by
// the same rule as the stub's (an overlong form, a surrogate, a value past
// U+10FFFF, a stray or missing continuation byte).
bool decode_utf8(const std::string &s, std::vector<uint32_t> &out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        unsigned n = Utf8Sequence(s.c_str() + i, &cp);
        if (n == 0) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

// Case-insensitive comparison needs Unicode's character classes, whatever
// the process's own locale.
locale_t unicode_ctype() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        return l ? l : newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    }();
    return loc;
}

// The name as Windows compares names: each character upper-cased alone.
std::vector<uint32_t> case_key(const std::vector<uint32_t> &cps) {
    locale_t loc = unicode_ctype();
    std::vector<uint32_t> k;
    for (uint32_t c : cps) k.push_back(loc ? (uint32_t)towupper_l((wint_t)c, loc) : c);
    return k;
}

// UTF-16 units of the name: what counts against Windows' path limits.
size_t utf16_length(const std::vector<uint32_t> &cps) {
    size_t n = 0;
    for (uint32_t c : cps) n += c > 0xffff ? 2 : 1;
    return n;
}

// The work folder on a typical machine: C:\Users\ (9), a 20-character user
// name, \AppData\Local\Temp\ (20), then the stub's own \PELLOR and up to 8
// hex digits of its random value (15) and the \ before the file name.
constexpr size_t typical_work_folder = 9 + 20 + 20 + 15 + 1;
// Windows paths hold 259 characters before their terminating NUL.
constexpr size_t longest_path = 259;

} // namespace

void check_names(std::vector<named> &items, findings &f, origin from, run_settings *run) {
    const bool from_cabinet = from == origin::cabinet;
    std::map<std::vector<uint32_t>, size_t> seen;
    std::vector<std::string> plain; // the names the stub will create, as it sees them
    bool have_setup = false;
    const std::vector<uint32_t> setup_key = [] {
        std::vector<uint32_t> k;
        for (char c : std::string("SETUP.EXE")) k.push_back((uint32_t)c);
        return k;
    }();
    for (size_t i = 0; i < items.size(); i++) {
        named &it = items[i];
        // The name as the stub will see it: a cabinet's unflagged name is in
        // its maker's code page, read here as Windows-1252.
        std::string name = it.name;
        if (from_cabinet && !(it.attribs & cabfmt::attr_name_is_utf8))
            name = StoredNameToUtf8(it.name.c_str(), it.attribs);
        std::vector<uint32_t> cps;
        if (!decode_utf8(name, cps)) {
            f.errors.push_back(it.where + ": the name is not valid UTF-8; rename the file with a name in UTF-8");
            continue;
        }
        bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (uint8_t)c < 0x80; });
        if (!ascii && !from_cabinet) it.attribs |= cabfmt::attr_name_is_utf8;
        bool decoded = from_cabinet && !(it.attribs & cabfmt::attr_name_is_utf8);
        if (unsigned why = CheckPlainFileName(name.c_str(), decoded ? NAME_FROM_CODE_PAGE : NAME_AS_UTF8)) {
            if (why == NAME_ERROR_INVALID_NAME && (name.back() == ' ' || name.back() == '.') && name != "." &&
                name != "..") {
                f.errors.push_back(it.where + ": Windows cannot create a file whose name ends in a space or a dot "
                                              "(it would drop them), nor will the stub; rename the file");
                continue;
            }
            f.errors.push_back(it.where + ": the stub refuses this name (" +
                               (why == NAME_ERROR_PATH_NOT_FOUND
                                    ? std::string("it holds a directory part")
                                    : std::string("not a plain file name: a device name, \".\", \"..\", a control "
                                                  "character or one of : * ? \" < > |")) +
                               "); rename the file");
            continue;
        }
        std::vector<uint32_t> key = case_key(cps);
        auto found = seen.find(key);
        if (found != seen.end()) {
            const named &other = items[found->second];
            f.errors.push_back(it.where + " and " + other.where + ": " +
                               (other.name == it.name ? "the same name twice"
                                                      : "names equal but for case, which Windows treats as one") +
                               "; rename or leave out one of them");
            continue;
        }
        seen[key] = i;
        plain.push_back(name);
        if (key == setup_key) have_setup = true;
        size_t path = typical_work_folder + utf16_length(cps);
        if (path > longest_path)
            f.warnings.push_back(it.where + ": extracted under a typical temporary folder the file's path is " +
                                 std::to_string(path) + " characters, past Windows' " +
                                 std::to_string(longest_path) + "; the package stops there on such machines. "
                                 "A shorter name is safer");
    }
    if (run) check_run(*run, plain, from, f);
    // The program is setup.exe unless --run names another.
    if (!have_setup && !(run && !run->program.empty()))
        f.errors.push_back(std::string("no setup.exe among the ") + (from_cabinet ? "cabinet's names" : "files") +
                           ": the package runs setup.exe after extracting; add it (any case will do)");
}

void check_entry_names(std::vector<entry> &entries, findings &f, run_settings *run) {
    std::vector<named> names;
    for (const entry &e : entries) names.push_back({e.path, e.stored.name, cabfmt::attr_archive});
    check_names(names, f, origin::files, run);
    for (size_t i = 0; i < entries.size(); i++) entries[i].stored.attribs = names[i].attribs;
}

} // namespace pack
