// stub_image_test.cpp - checks the finished stubs, pellor-x86.exe and
// pellor-x64.exe, as files: what Windows will see when it loads them.
//
// The paths come from PELLOR_STUB_X86 and PELLOR_STUB_X64 (the cross builds'
// outputs); a stub whose variable is unset is skipped, so a host-only build
// still passes. The post-link tool (buildtools/set-sfxsize) already refuses a
// stub with foreign imports or a placeholder it cannot place; these tests
// re-check the final files independently of how they were made, and check
// that the tool's refusals really fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../cabinet/sfxsize.h"
#include "stub_image.h"

namespace {

struct stub_kind {
    const char *env;
    uint16_t machine;
    bool pe32_plus;
    size_t max_size; // 0: no limit
    uint16_t dll_characteristics;
};

void PrintTo(const stub_kind &kind, std::ostream *os) { *os << kind.env; }

// Both: ASLR, DEP, and no compatibility layer on a terminal server. x86:
// no exception handlers, so none may be dispatched to. x64: addresses above
// 4 GiB too.
constexpr uint16_t both_builds = pe::dll_dynamic_base | pe::dll_nx_compat | pe::dll_terminal_server_aware;

const stub_kind kinds[] = {
    // The release stub is the x86 one; it must stay within 44 KiB (its
    // decoders' fast loops, built for speed, took it past 32; reading its
    // package and work directory through held handles, past 35).
    {"PELLOR_STUB_X86", pe::machine_i386, false, 44 * 1024, both_builds | pe::dll_no_seh},
    {"PELLOR_STUB_X64", pe::machine_amd64, true, 0, both_builds | pe::dll_high_entropy_va},
};

bool read_file(const char *path, std::vector<uint8_t> &out) {
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + got);
    std::fclose(f);
    return true;
}

uint16_t le16(const std::vector<uint8_t> &d, size_t at) { return (uint16_t)(d[at] | d[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t> &d, size_t at) {
    return (uint32_t)le16(d, at) | (uint32_t)le16(d, at + 2) << 16;
}

class StubImage : public ::testing::TestWithParam<stub_kind> {
protected:
    void SetUp() override {
        const char *path = std::getenv(GetParam().env);
        if (!path || !*path) GTEST_SKIP() << GetParam().env << " is not set";
        ASSERT_TRUE(read_file(path, file)) << "cannot read " << path;
        std::string error;
        ASSERT_TRUE(pe::parse(file, image, error)) << path << ": " << error;
    }

    std::vector<uint8_t> file;
    pe::image image;
};

TEST_P(StubImage, IsAGuiProgramForItsMachine) {
    EXPECT_EQ(image.machine, GetParam().machine);
    EXPECT_EQ(image.pe32_plus, GetParam().pe32_plus);
    EXPECT_EQ(image.subsystem, pe::subsystem_windows_gui);
    // The entry point must be code, or the loader runs data.
    bool in_code = false;
    for (const pe::section &s : image.sections) {
        if ((s.characteristics & pe::section_code) && image.entry_point >= s.virtual_address &&
            image.entry_point < s.virtual_address + s.virtual_size)
            in_code = true;
    }
    EXPECT_TRUE(in_code) << "entry point " << std::hex << image.entry_point;
}

TEST_P(StubImage, FitsItsSizeLimit) {
    if (GetParam().max_size == 0) GTEST_SKIP() << "no size limit for this build";
    EXPECT_LE(file.size(), GetParam().max_size);
}

TEST_P(StubImage, DeclaresItsHardening) {
    EXPECT_EQ(image.dll_characteristics, GetParam().dll_characteristics)
        << std::hex << image.dll_characteristics;
    // ASLR moves only an image that keeps its relocations.
    EXPECT_FALSE(image.characteristics & pe::file_relocs_stripped);
    EXPECT_NE(image.reloc_rva, 0u);
    EXPECT_GT(image.reloc_size, 0u);
}

// Known DLLs only, which the loader always takes from the system directory
// whatever lies beside the package. Three kinds of function are looked up
// at run time, never imported: those older systems lack (the loader would
// refuse to start the package there at all), and RtlGenRandom, whose export
// forwards to CRYPTBASE.dll, not a known DLL: the loader would look for it
// beside the package before the entry point restricts the search.
TEST_P(StubImage, ImportsOnlyFromKnownDlls) {
    std::set<std::string> dlls(image.imported_dlls.begin(), image.imported_dlls.end());
    EXPECT_EQ(dlls, (std::set<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "USER32.dll"}));
    EXPECT_EQ(image.imported_dlls.size(), dlls.size()) << "a DLL is listed twice";

    const std::set<std::string> looked_up = {"SetDefaultDllDirectories", "GetTempPath2W", "SystemFunction036",
                                             "RtlGenRandom", "QueryFullProcessImageNameW"};
    for (size_t i = 0; i < image.imported_dlls.size(); ++i) {
        std::vector<std::string> functions;
        std::string error;
        ASSERT_TRUE(pe::imported_functions(file, image, i, functions, error)) << error;
        EXPECT_FALSE(functions.empty()) << image.imported_dlls[i];
        for (const std::string &f : functions) EXPECT_FALSE(looked_up.count(f)) << f << " is imported";
        // From ADVAPI32, only what names the user the directory is for, the
        // temporary directory's owner, and the event log a stop goes to
        // where nobody would see a message box.
        if (image.imported_dlls[i] == "ADVAPI32.dll") {
            EXPECT_EQ(std::set<std::string>(functions.begin(), functions.end()),
                      (std::set<std::string>{"DeregisterEventSource", "GetKernelObjectSecurity", "GetTokenInformation",
                                             "OpenProcessToken", "RegisterEventSourceW", "ReportEventW"}));
        }
    }
}

TEST_P(StubImage, CarriesOneIconAndNothingElse) {
    const pe::resource *icon = nullptr, *group = nullptr;
    for (const pe::resource &r : image.resources) {
        if (r.type == pe::resource_icon && !icon)
            icon = &r;
        else if (r.type == pe::resource_group_icon && !group)
            group = &r;
        else
            ADD_FAILURE() << "unexpected resource: type " << r.type << " id " << r.id;
    }
    ASSERT_TRUE(icon && group) << "no icon";

    // The icon image: a BITMAPINFOHEADER whose height counts the colour
    // image and the mask, 1 plane, 4 bits, 16 palette entries, then the
    // 4-bit image (512 bytes) and the 1-bit mask (128 bytes).
    const std::vector<uint8_t> &bmp = icon->data;
    ASSERT_GE(bmp.size(), 40u);
    EXPECT_EQ(le32(bmp, 0), 40u);
    EXPECT_EQ(le32(bmp, 4), 32u);
    EXPECT_EQ(le32(bmp, 8), 64u);
    EXPECT_EQ(le16(bmp, 12), 1u);
    EXPECT_EQ(le16(bmp, 14), 4u);
    EXPECT_EQ(bmp.size(), 40u + 16 * 4 + 512 + 128);

    // The group: a 6-byte header (reserved, type 1, count) and one 14-byte
    // entry naming the icon above by its id.
    const std::vector<uint8_t> &dir = group->data;
    ASSERT_EQ(dir.size(), 6u + 14u);
    EXPECT_EQ(le16(dir, 0), 0u);
    EXPECT_EQ(le16(dir, 2), 1u);
    EXPECT_EQ(le16(dir, 4), 1u);
    EXPECT_EQ(dir[6], 32u);  // width
    EXPECT_EQ(dir[7], 32u);  // height
    EXPECT_EQ(dir[8], 16u);  // colours
    EXPECT_EQ(le16(dir, 10), 1u);
    EXPECT_EQ(le16(dir, 12), 4u);
    EXPECT_EQ(le32(dir, 14), bmp.size());
    EXPECT_EQ(le16(dir, 18), icon->id);
}

TEST_P(StubImage, SfxSizeHoldsTheFileSize) {
    uint64_t at;
    std::string error;
    ASSERT_TRUE(pe::find_sfxsize(file, image, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at,
                                 error))
        << error;
    EXPECT_EQ(pe::value_at(file, at), file.size());
}

// Puts the placeholder back into SfxSize: the linker's output as the
// post-link tool saw it.
std::vector<uint8_t> as_linked(const std::vector<uint8_t> &file, const pe::image &image) {
    std::vector<uint8_t> linked = file;
    uint64_t at;
    std::string error;
    if (pe::find_sfxsize(file, image, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, error)) {
        for (int i = 0; i < 4; ++i)
            linked[at + i] = (uint8_t)(PELLOR_SFXSIZE_PLACEHOLDER >> (8 * i));
    }
    return linked;
}

bool run_tool(std::vector<uint8_t> &f, std::string &error) {
    return pe::set_sfxsize(f, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH,
                           PELLOR_SFXSIZE_PLACEHOLDER, error);
}

TEST_P(StubImage, PostLinkToolReproducesTheStub) {
    std::vector<uint8_t> linked = as_linked(file, image);
    ASSERT_FALSE(linked == file);
    std::string error;
    ASSERT_TRUE(run_tool(linked, error)) << error;
    EXPECT_TRUE(linked == file);
}

TEST_P(StubImage, PostLinkToolRefusesABadStub) {
    std::string error;

    // Patched already: running the step twice must not go unnoticed.
    std::vector<uint8_t> patched = file;
    EXPECT_FALSE(run_tool(patched, error));
    EXPECT_NE(error.find("placeholder"), std::string::npos) << error;
    EXPECT_TRUE(patched == file) << "a refused stub was changed";

    // A second tag, as if a string held it: which one is SfxSize is
    // unknowable. The last bytes of the file are section padding.
    std::vector<uint8_t> twice = as_linked(file, image);
    std::memcpy(&twice[twice.size() - 16], PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH);
    EXPECT_FALSE(run_tool(twice, error));
    EXPECT_NE(error.find("2 times"), std::string::npos) << error;

    // The C runtime pulled in by mistake: same name length, so only the
    // import name changes.
    std::vector<uint8_t> crt = as_linked(file, image);
    const char user32[] = "USER32.dll", msvcrt[] = "MSVCRT.dll";
    auto at = std::search(crt.begin(), crt.end(), user32, user32 + 10);
    ASSERT_NE(at, crt.end());
    std::copy(msvcrt, msvcrt + 10, at);
    EXPECT_FALSE(run_tool(crt, error));
    EXPECT_NE(error.find("MSVCRT.dll"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Builds, StubImage, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<stub_kind> &info) {
                             return std::string(info.param.pe32_plus ? "x64" : "x86");
                         });

// The reader must survive any file it is pointed at.
TEST(StubImageReader, RefusesDamagedFiles) {
    std::vector<uint8_t> junk(4096, 0xff);
    pe::image image;
    std::string error;
    EXPECT_FALSE(pe::parse(junk, image, error));

    const char *path = std::getenv("PELLOR_STUB_X64");
    if (!path || !*path) path = std::getenv("PELLOR_STUB_X86");
    if (!path || !*path) GTEST_SKIP() << "no stub to cut";
    std::vector<uint8_t> file;
    ASSERT_TRUE(read_file(path, file));
    // Every strict prefix cuts the last section short and must be refused,
    // without reading past the cut (the sanitizer build sees that).
    for (size_t len = 0; len < file.size(); len += 97) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + (long)len);
        EXPECT_FALSE(pe::parse(cut, image, error)) << "cut at " << len;
    }
}

} // namespace
