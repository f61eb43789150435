// pack_names.h - what pellor-pack says of one name it is asked to store,
// for the names target.
//
// pack_names.cpp is the one place that knows where pellor-pack keeps its
// checks (the pack library); point it elsewhere when they move, and the
// target follows.
#ifndef PELLOR_TESTS_FUZZ_PACK_NAMES_H
#define PELLOR_TESTS_FUZZ_PACK_NAMES_H

#include <stdint.h>

#include <string>

enum class pack_verdict {
    accepted,
    not_utf8,        // "not valid UTF-8"
    stub_refuses,    // CheckPlainFileName said no
    windows_refuses, // a name Windows cannot create (ends in a space or a dot)
    other,           // any other refusal
    unavailable,     // this build has no pellor-pack to ask
};

#if !defined(FDI_FUZZ_NO_PACK)
// pellor-pack's verdict on `name` (UTF-8, or a cabinet's stored bytes with
// their attributes when from_cabinet) as the only file of a package.
pack_verdict pack_check_name(const std::string &name, uint16_t attribs, bool from_cabinet);
#else
// The i686 Windows driver: pellor-pack is a Linux program.
inline pack_verdict pack_check_name(const std::string &, uint16_t, bool) { return pack_verdict::unavailable; }
#endif

#endif
