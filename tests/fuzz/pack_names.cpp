// pack_names.cpp - pellor-pack's name checks for the names target (see
// pack_names.h): the pack library's check_names, asked about a package of
// one file.
#include "pack_names.h"

#include "pack.h"

pack_verdict pack_check_name(const std::string &name, uint16_t attribs, bool from_cabinet) {
    // The "where" of the name marks the findings about it; the package's
    // own (no setup.exe among one name) are not the name's.
    static const char mark[] = "\x01name";
    std::vector<pack::named> items(1);
    items[0].where = mark;
    items[0].name = name;
    items[0].attribs = attribs;
    pack::findings f;
    pack::check_names(items, f, from_cabinet ? pack::origin::cabinet : pack::origin::files);
    for (const std::string &e : f.errors) {
        if (e.compare(0, sizeof mark - 1, mark) != 0) continue;
        if (e.find("not valid UTF-8") != std::string::npos) return pack_verdict::not_utf8;
        if (e.find("the stub refuses") != std::string::npos) return pack_verdict::stub_refuses;
        if (e.find("Windows cannot create") != std::string::npos) return pack_verdict::windows_refuses;
        return pack_verdict::other;
    }
    return pack_verdict::accepted;
}
