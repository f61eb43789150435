// pe_fuzz.cpp - the stub image reader (pack/stub_image.h) on hostile files.
//
// pellor-pack reads it for `--stub PATH`, pellor-extract to find where a
// package's cabinet starts (in the first MiB of the file), the build after
// each link of the stub. The input is the file. Beyond the sanitizers (the
// file sits in a vector of exactly its size):
//  - a refusal always comes with a reason;
//  - what parse() returns lies inside the file: each section's raw data,
//    each resource's bytes, import names of at most 256 characters;
//  - SfxSize, when found, has its four bytes inside the file;
//  - set_sfxsize() either changes exactly those four bytes, to the file's
//    size, in a stub importing from KERNEL32, USER32 and ADVAPI32 only, or leaves the
//    file unchanged and gives a reason.
#include "fuzz_targets.h"

#include <string>
#include <vector>

#include "stub_image.h"
#include "sfxsize.h"

int fuzz_pe(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> f(data, data + size);
    pe::image img;
    std::string error;
    if (!pe::parse(f, img, error)) {
        FUZZ_CHECK(!error.empty(), "parse refused the file without a reason");
    } else {
        for (const pe::section &s : img.sections)
            FUZZ_CHECK((uint64_t)s.raw_offset + s.raw_size <= size, "section %s: raw data %u+%u past %zu bytes",
                       s.name.c_str(), s.raw_offset, s.raw_size, size);
        for (const std::string &dll : img.imported_dlls) FUZZ_CHECK(dll.size() <= 256, "import name of %zu", dll.size());
        for (const pe::resource &r : img.resources)
            FUZZ_CHECK(r.data.size() <= size, "resource of %zu bytes in a file of %zu", r.data.size(), size);

        uint64_t at = 0;
        std::string why;
        if (pe::find_sfxsize(f, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, why)) {
            FUZZ_CHECK(at >= PELLOR_SFXSIZE_TAG_LENGTH && at + 4 <= size, "SfxSize at %llu of %zu bytes",
                       (unsigned long long)at, size);
            (void)pe::value_at(f, at);
        } else {
            FUZZ_CHECK(!why.empty(), "find_sfxsize refused the file without a reason");
        }
    }

    std::vector<uint8_t> g = f;
    std::string why;
    if (pe::set_sfxsize(g, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, PELLOR_SFXSIZE_PLACEHOLDER, why)) {
        FUZZ_CHECK(g.size() == f.size(), "set_sfxsize changed the size");
        pe::image img2;
        std::string e;
        FUZZ_CHECK(pe::parse(f, img2, e), "set_sfxsize took a file parse refuses");
        for (const std::string &dll : img2.imported_dlls) {
            std::string upper;
            for (char c : dll) upper += (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
            FUZZ_CHECK(upper == "KERNEL32.DLL" || upper == "USER32.DLL" || upper == "ADVAPI32.DLL",
                       "set_sfxsize took a stub importing %s",
                       dll.c_str());
        }
        size_t first = 0, changed = 0;
        for (size_t i = 0; i < size; i++) {
            if (g[i] == f[i]) continue;
            if (!changed) first = i;
            changed++;
        }
        uint64_t at = 0;
        FUZZ_CHECK(pe::find_sfxsize(f, img2, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, e),
                   "set_sfxsize wrote where find_sfxsize finds nothing");
        FUZZ_CHECK(pe::value_at(f, at) == PELLOR_SFXSIZE_PLACEHOLDER && pe::value_at(g, at) == size,
                   "SfxSize %#x became %u in a file of %zu bytes", pe::value_at(f, at), pe::value_at(g, at), size);
        FUZZ_CHECK(changed == 0 || (first >= at && first + changed <= at + 4), "set_sfxsize changed %zu bytes from %zu",
                   changed, first);
    } else {
        FUZZ_CHECK(!why.empty(), "set_sfxsize refused without a reason");
        FUZZ_CHECK(g == f, "set_sfxsize refused but changed the file");
    }
    return 0;
}
