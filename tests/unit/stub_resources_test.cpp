// stub_resources_test.cpp - the pieces of a package's icon, version
// information and manifest (pack/stub_resources), and the rebuild of the
// built stubs' resource sections.
//
// The version block is read back here by a reader of its own, field by
// field; the Wine suite reads packages through the system's calls. The
// rebuild cases use the stubs named by PELLOR_STUB_X86 and PELLOR_STUB_X64
// and skip without them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "icowriter.h"
#include "sfxsize.h"
#include "stub_resources.h"
#include "testfs.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Reads a little-endian 16-bit value from two bytes at the offset; le32 below builds on it as two
// halves, low half first, and neither checks bounds, so each caller must first make sure the bytes
// are there.
uint16_t le16(const bytes &d, size_t at) { return (uint16_t)(d[at] | d[at + 1] << 8); }
uint32_t le32(const bytes &d, size_t at) { return (uint32_t)le16(d, at) | (uint32_t)le16(d, at + 2) << 16; }
// Writes v little-endian over four bytes that already exist at the offset, the inverse of le32; it
// never grows the vector.
void put32(bytes &d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (uint8_t)(v >> (8 * i));
}

// Every refusal test matches only a fragment of the error text, so wording around that fragment
// may change without breaking the tests.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ================================================================ icons

const uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff, yellow = 0xffff00, grey = 0x808080;

// Four images in the forms real icon files hold, directory entries as
// editors leave them (planes and bits 0), one entry filled in.
std::vector<icow::image> several_images() {
    // The 256-pixel PNG is the fifth image; the directory has only 8 bits for its size, which is
    // why the expected size for it below is 0.
    std::vector<icow::image> v = {{16, icow::bitmap(16, 4, red)},
                                  {20, icow::bitmap(20, 24, grey)},
                                  {32, icow::bitmap(32, 8, green)},
                                  {48, icow::bitmap(48, 32, blue)},
                                  {256, icow::png(256, yellow)}};
    // Only the 48-pixel entry gets its planes and bit count filled in; the others keep 0, so any
    // bit count the parser reports for them must come from the image data itself.
    v[3].planes = 1;
    v[3].bit_count = 32;
    return v;
}

TEST(IconFile, ReadsEveryImageAndItsBitCount) {
    std::vector<icow::image> in = several_images();
    std::vector<stubres::icon_image> images;
    std::string error;
    ASSERT_TRUE(stubres::parse_ico(icow::ico(in), images, error)) << error;
    ASSERT_EQ(images.size(), in.size());
    const struct {
        uint8_t size;
        uint16_t bits;
    } want[] = {{16, 4}, {20, 24}, {32, 8}, {48, 32}, {0, 32}};
    for (size_t i = 0; i < images.size(); i++) {
        EXPECT_EQ(images[i].width, want[i].size) << i;
        EXPECT_EQ(images[i].height, want[i].size) << i;
        // Planes come out as 1 even for the entries written with 0.
        EXPECT_EQ(images[i].planes, 1u) << i;
        EXPECT_EQ(images[i].bit_count, want[i].bits) << i;
        EXPECT_TRUE(images[i].data == in[i].data) << i;
    }

    // The resources: an RT_ICON a picture, named 7, 8, ... and the group
    // listing them in the file's order with the bit counts read above.
    std::vector<pe::resource> res;
    // Group id 3 and first icon id 7: each picture takes the next id in file order, and the group
    // is appended after them as the last resource.
    stubres::icon_resources(images, 3, 7, res);
    ASSERT_EQ(res.size(), images.size() + 1);
    for (size_t i = 0; i < images.size(); i++) {
        EXPECT_EQ(res[i].type, stubres::type_icon);
        EXPECT_EQ(res[i].id, 7 + i);
        EXPECT_EQ(res[i].language, stubres::language_en_us);
        EXPECT_TRUE(res[i].data == in[i].data);
    }
    const pe::resource &group = res.back();
    EXPECT_EQ(group.type, stubres::type_group_icon);
    EXPECT_EQ(group.id, 3u);
    const bytes &g = group.data;
    // The group data is a 6-byte header plus one 14-byte entry per image; with five images that is
    // 6 + 70 = 76 bytes.
    ASSERT_EQ(g.size(), 6 + 14 * images.size());
    EXPECT_EQ(le16(g, 0), 0u);
    EXPECT_EQ(le16(g, 2), 1u);
    EXPECT_EQ(le16(g, 4), images.size());
    for (size_t i = 0; i < images.size(); i++) {
        size_t e = 6 + 14 * i;
        EXPECT_EQ(g[e], want[i].size) << i;
        EXPECT_EQ(g[e + 1], want[i].size) << i;
        // The colour count byte is expected to be 0 for every image here, including the 32-pixel
        // 8-bit bitmap.
        EXPECT_EQ(g[e + 2], 0u) << i;
        EXPECT_EQ(le16(g, e + 4), 1u) << i;
        EXPECT_EQ(le16(g, e + 6), want[i].bits) << i;
        EXPECT_EQ(le32(g, e + 8), in[i].data.size()) << i;
        // The last field of each group entry names its icon by resource id, so the entries must
        // run 7, 8, 9, ... in step with the icons above.
        EXPECT_EQ(le16(g, e + 12), 7 + i) << i;
    }
}

// One malformed icon file and a fragment of the error its parse must produce; the name becomes the
// test case's name.
struct bad_icon {
    const char *name;
    bytes file;
    const char *says;
};

void PrintTo(const bad_icon &b, std::ostream *os) { *os << b.name; }

std::vector<bad_icon> bad_icons() {
    // A valid one-image file: a 6-byte header, one 16-byte directory entry, and the image at
    // offset 22; most cases below damage a copy of it.
    bytes one = icow::ico({{32, icow::bitmap(32, 8, green)}});
    std::vector<bad_icon> v;
    auto with = [&](const char *name, bytes file, const char *says) { v.push_back({name, file, says}); };
    with("empty", {}, "not an icon file");
    with("a_png_file", icow::png(32, red), "not an icon file");
    bytes cursor = one;
    // Byte 2 is the file's type field; 2 marks a cursor file rather than an icon.
    cursor[2] = 2;
    with("cursor", cursor, "a cursor file");
    // A header with reserved 0, type 1 and a count of 0.
    with("no_images", {0, 0, 1, 0, 0, 0}, "no images");
    bytes short_dir = one;
    // With the image count raised to 3 the directory needs 6 + 3 × 16 = 54 bytes, but the file is
    // cut to 40.
    short_dir[4] = 3;
    with("directory_past_the_end", bytes(short_dir.begin(), short_dir.begin() + 40), "runs past the end");
    bytes past = one;
    // The entry's size field (entry offset 8) is set one byte larger than the bytes that follow
    // the image's start at 22, so the image ends one byte past the file.
    put32(past, 6 + 8, (uint32_t)(one.size() - 22 + 1));
    with("image_past_the_end", past, "lies outside");
    bytes into_dir = one;
    // The entry's offset field (entry offset 12) is set to 10, which lies inside the 22 bytes of
    // header and directory.
    put32(into_dir, 6 + 12, 10);
    with("image_inside_the_directory", into_dir, "lies outside");
    bytes empty_image = one;
    // A size of 0 is refused under the same message as an image outside the file.
    put32(empty_image, 6 + 8, 0);
    with("image_of_no_bytes", empty_image, "lies outside");
    // 100 bytes of 'x' carry neither a bitmap header nor the PNG signature.
    with("neither_bitmap_nor_png", icow::ico({{32, bytes(100, 'x')}}), "neither a bitmap nor a PNG");
    // A 16-pixel bitmap listed under a 32-pixel entry: the bitmap header's own size must match the
    // directory.
    with("bitmap_of_another_size", icow::ico({{32, icow::bitmap(16, 8, red)}}), "the directory says otherwise");
    bytes cut = icow::bitmap(32, 32, red);
    cut.resize(cut.size() - 1);
    // One byte short of what the 32-bit colour image and its 1-bit mask take together.
    with("bitmap_cut_short", icow::ico({{32, cut}}), "its bitmap and mask need");
    bytes rle = icow::bitmap(32, 8, red);
    // Offset 16 of the 40-byte bitmap header is its compression field.
    rle[16] = 1; // BI_RLE8
    with("compressed_bitmap", icow::ico({{32, rle}}), "a kind icons do not use");
    bytes two_planes = icow::bitmap(32, 8, red);
    // Offset 12 is the bitmap header's plane count.
    two_planes[12] = 2;
    with("bitmap_of_two_planes", icow::ico({{32, two_planes}}), "a kind icons do not use");
    with("png_of_another_size", icow::ico({{48, icow::png(32, red)}}), "PNG; the directory says otherwise");
    bytes no_header = icow::png(32, red);
    // Byte 12 of a PNG is the first letter of the first chunk's type, after the 8-byte signature
    // and the 4-byte length, so that chunk is no longer the header chunk.
    no_header[12] = 'X';
    with("png_without_its_header", icow::ico({{32, no_header}}), "without its header chunk");
    return v;
}

class BadIcon : public testing::TestWithParam<bad_icon> {};

TEST_P(BadIcon, IsRefusedWithItsReason) {
    std::vector<stubres::icon_image> images;
    std::string error;
    EXPECT_FALSE(stubres::parse_ico(GetParam().file, images, error));
    EXPECT_TRUE(contains(error, GetParam().says)) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadIcon, testing::ValuesIn(bad_icons()),
                         [](const testing::TestParamInfo<bad_icon> &i) { return std::string(i.param.name); });

// ============================================================== version

// A node of a version block as its format lays it out, read here on its
// own: wLength, wValueLength, wType, key, padding, value, children.
struct vnode {
    // Key as read back from UTF-16, one char per code unit; value_length is kept raw as the node
    // stores it, in bytes or in UTF-16 units depending on the type.
    std::string key;
    uint16_t value_length = 0, type = 0;
    bytes value;
    std::vector<vnode> children;
};

// Rounds up to a multiple of 4, e.g. 13 becomes 16 and 16 stays 16.
size_t align4(size_t v) { return (v + 3) & ~(size_t)3; }

// Parses one node at the given offset and then its children, recursing, never reading at or past
// end; on failure it returns false with the reason in why.
bool read_node(const bytes &b, size_t at, size_t end, vnode &n, std::string &why) {
    // The comma expression sets why and then returns false, keeping each check to a single line.
    if (at + 6 > end) return why = "node header past its parent", false;
    size_t length = le16(b, at);
    n.value_length = le16(b, at + 2);
    n.type = le16(b, at + 4);
    // A length under 6 is refused: it could not even cover the header, and a child of length 0
    // would keep the loop below from ever advancing.
    if (length < 6 || at + length > end) return why = "node length " + std::to_string(length), false;
    size_t p = at + 6, stop = at + length;
    // The key is UTF-16 read up to its NUL, each unit narrowed to a char.
    for (; p + 2 <= stop && le16(b, p); p += 2) n.key.push_back((char)le16(b, p));
    // Steps over the NUL and then pads to 4 bytes, where the value starts.
    p = align4(p + 2);
    // A text node (type 1) counts its value in UTF-16 units, so its byte count is twice as large;
    // a binary node counts bytes.
    size_t value_bytes = n.type == 1 ? 2u * n.value_length : n.value_length;
    if (p + value_bytes > stop) return why = n.key + ": value past the node", false;
    n.value.assign(b.begin() + (long)p, b.begin() + (long)(p + value_bytes));
    // Each child starts on a 4-byte boundary after the value and is skipped by its own length
    // field, so a length that is wrong but still inside the parent will misplace every sibling
    // after it.
    for (p = align4(p + value_bytes); p < stop;) {
        vnode child;
        if (!read_node(b, p, stop, child, why)) return false;
        p = align4(p + le16(b, p));
        n.children.push_back(child);
    }
    return true;
}

// UTF-16 of a node's text value, without its terminating NUL (which must
// be there).
std::u16string text_of(const vnode &n) {
    std::u16string s;
    // Stops one byte before the end, so an odd trailing byte is ignored rather than read past.
    for (size_t i = 0; i + 1 < n.value.size(); i += 2) s.push_back((char16_t)le16(n.value, i));
    // The sentinel text can never match an expected value, so a value missing its NUL fails the
    // comparison that follows.
    if (s.empty() || s.back() != 0) return u"<no NUL>";
    s.pop_back();
    return s;
}

TEST(VersionInfo, ReadsBackFieldByField) {
    stubres::version_info info;
    std::string error;
    // In no particular order, keys in any case, a version with a leading
    // zero, text outside ASCII and beyond the Basic Multilingual Plane.
    for (const char *kv : {"productversion=5.6.7.8", "ProductName=Demo \xf0\x9f\x98\x80 App",
                           "FileVersion=01.2.3.65535", "LegalCopyright=\xc2\xa9 2024 Example",
                           "CompanyName=Example Ltd", "OriginalFilename=demo-setup.exe",
                           "FileDescription=Demo setup=installer"})
        ASSERT_TRUE(stubres::add_version_value(info, kv, error)) << kv << ": " << error;
    bytes block;
    ASSERT_TRUE(stubres::build_version_info(info, block, error)) << error;

    vnode root;
    std::string why;
    ASSERT_TRUE(read_node(block, 0, block.size(), root, why)) << why;
    EXPECT_EQ(le16(block, 0), block.size()) << "the root covers the block";
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    EXPECT_EQ(root.type, 0u);
    // 52 bytes of fixed information, read below as 13 32-bit fields.
    ASSERT_EQ(root.value_length, 52u);
    const uint32_t fixed[13] = {0xfeef04bd, 0x00010000, 1 << 16 | 2, 3 << 16 | 65535, 5 << 16 | 6, 7 << 16 | 8,
                                0x3f,       0,          0x40004,     1,               0,           0,           0};
    for (int i = 0; i < 13; i++) EXPECT_EQ(le32(root.value, 4 * i), fixed[i]) << "fixed field " << i;

    ASSERT_EQ(root.children.size(), 2u);
    const vnode &strings = root.children[0], &vars = root.children[1];
    EXPECT_EQ(strings.key, "StringFileInfo");
    ASSERT_EQ(strings.children.size(), 1u);
    const vnode &table = strings.children[0];
    EXPECT_EQ(table.key, "040904b0");
    // Expected in alphabetical order of key, whatever order the pairs were given in, with the
    // lower-case "productversion" written as ProductVersion and everything after the first '='
    // kept as the value.
    const std::pair<std::string, std::u16string> want[] = {
        {"CompanyName", u"Example Ltd"},          {"FileDescription", u"Demo setup=installer"},
        {"FileVersion", u"1.2.3.65535"},          {"LegalCopyright", u"\u00a9 2024 Example"},
        {"OriginalFilename", u"demo-setup.exe"},  {"ProductName", u"Demo \U0001F600 App"},
        {"ProductVersion", u"5.6.7.8"}};
    ASSERT_EQ(table.children.size(), 7u);
    for (size_t i = 0; i < 7; i++) {
        const vnode &s = table.children[i];
        EXPECT_EQ(s.key, want[i].first);
        EXPECT_EQ(s.type, 1u) << s.key;
        // "Demo 😀 App" is 11 UTF-16 units because the emoji takes a surrogate pair, so its length
        // field must be 12 once the NUL is counted.
        EXPECT_EQ(s.value_length, want[i].second.size() + 1) << s.key << ": counted in UTF-16 units with the NUL";
        EXPECT_TRUE(text_of(s) == want[i].second) << s.key;
    }
    EXPECT_EQ(vars.key, "VarFileInfo");
    ASSERT_EQ(vars.children.size(), 1u);
    EXPECT_EQ(vars.children[0].key, "Translation");
    EXPECT_EQ(vars.children[0].type, 0u);
    // The language and code page, 0x0409 and 0x04b0, stored little-endian: the same pair that
    // names the string table "040904b0".
    EXPECT_TRUE(vars.children[0].value == (bytes{0x09, 0x04, 0xb0, 0x04}));
}

TEST(VersionInfo, NumbersWithoutTheirStringsAreZero) {
    stubres::version_info info;
    std::string error;
    ASSERT_TRUE(stubres::add_version_value(info, "ProductName=Only a name", error));
    bytes block;
    ASSERT_TRUE(stubres::build_version_info(info, block, error));
    vnode root;
    std::string why;
    ASSERT_TRUE(read_node(block, 0, block.size(), root, why)) << why;
    // The version fields stay zero, and only the one string that was given gets a node.
    for (int i = 2; i < 6; i++) EXPECT_EQ(le32(root.value, 4 * i), 0u);
    ASSERT_EQ(root.children[0].children[0].children.size(), 1u);
}

struct bad_value {
    const char *name;
    std::vector<std::string> given; // the last is refused
    const char *says;
};

void PrintTo(const bad_value &b, std::ostream *os) { *os << b.name; }

const bad_value kBadValues[] = {
    {"no_equals_sign", {"ProductName"}, "give KEY=VALUE"},
    {"unknown_key", {"Comments=nice"}, "unknown key \"Comments\"; the keys are CompanyName,"},
    {"three_numbers", {"FileVersion=1.2.3"}, "FileVersion \"1.2.3\" is not four numbers"},
    {"five_numbers", {"FileVersion=1.2.3.4.5"}, "is not four numbers"},
    {"past_16_bits", {"ProductVersion=1.2.3.65536"}, "is not four numbers from 0 to 65535"},
    {"negative", {"FileVersion=1.2.-3.4"}, "is not four numbers"},
    {"space", {"FileVersion= 1.2.3.4"}, "is not four numbers"},
    {"empty_part", {"FileVersion=1..2.3"}, "is not four numbers"},
    {"letters", {"ProductVersion=v1.2.3.4"}, "is not four numbers"},
    {"empty_value", {"ProductName="}, "ProductName is empty"},
    {"not_utf8", {"CompanyName=caf\xe9"}, "not valid UTF-8"},
    {"given_twice", {"ProductName=a", "productname=b"}, "ProductName is given twice"},
};

class BadVersionValue : public testing::TestWithParam<bad_value> {};

TEST_P(BadVersionValue, IsRefusedWithItsReason) {
    stubres::version_info info;
    std::string error;
    const std::vector<std::string> &given = GetParam().given;
    // Every value but the last must be accepted, so a failure in the last one is the refusal under
    // test.
    for (size_t i = 0; i + 1 < given.size(); i++) ASSERT_TRUE(stubres::add_version_value(info, given[i], error));
    EXPECT_FALSE(stubres::add_version_value(info, given.back(), error));
    EXPECT_TRUE(contains(error, GetParam().says)) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadVersionValue, testing::ValuesIn(kBadValues),
                         [](const testing::TestParamInfo<bad_value> &i) { return std::string(i.param.name); });

// Every length field is 16 bits: values that would pass them are refused
// when the option is given, before any work.
TEST(VersionInfo, RefusesValuesPastItsLengthFields) {
    stubres::branding b;
    std::string error;
    // 40,000 characters take 80,000 bytes as UTF-16, beyond what a 16-bit length can count, and
    // the option is refused on input.
    EXPECT_FALSE(stubres::add_option(b, "--version-info", "LegalCopyright=" + std::string(40000, 'c'), error));
    EXPECT_TRUE(contains(error, "holds at most 65,535")) << error;
}

// ============================================================= manifest

TEST(Manifest, NamesTheRunLevelEveryWindowsAndDpiAwareness) {
    const char *const levels[] = {"asInvoker", "highestAvailable", "requireAdministrator"};
    for (const char *name : levels) {
        stubres::run_level level;
        std::string error;
        ASSERT_TRUE(stubres::parse_run_level(name, level, error)) << name;
        std::string text = stubres::manifest_text(level);
        EXPECT_TRUE(contains(text, std::string("<requestedExecutionLevel level=\"") + name + "\" uiAccess=\"false\"/>"))
            << text;
        for (const char *other : levels)
            if (other != name) {
                // The quotes stop one level name from matching inside some longer word in the
                // text.
                EXPECT_FALSE(contains(text, std::string("\"") + other + "\"")) << name;
            }
        // Vista, 7, 8, 8.1, 10 (and 11).
        for (const char *os : {"e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                               "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                               "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
            EXPECT_TRUE(contains(text, std::string("<supportedOS Id=\"{") + os + "}\"/>")) << os;
        EXPECT_TRUE(contains(text, ">true</dpiAware>"));
        EXPECT_TRUE(contains(text, ">PerMonitorV2</dpiAwareness>"));
    }
    stubres::run_level level;
    std::string error;
    // Level names are matched without regard to case; a name that is no level at all is refused
    // with the list of valid ones.
    EXPECT_TRUE(stubres::parse_run_level("REQUIREADMINISTRATOR", level, error));
    EXPECT_EQ(level, stubres::run_level::require_administrator);
    EXPECT_FALSE(stubres::parse_run_level("admin", level, error));
    EXPECT_TRUE(contains(error, "give asInvoker, highestAvailable or requireAdministrator")) << error;
}

// ============================================================== rebuild

struct stub_kind {
    const char *env;
};

void PrintTo(const stub_kind &k, std::ostream *os) { *os << k.env; }

// Header fields, by their offsets from the optional header.
constexpr size_t opt_initialized_data = 8, opt_section_alignment = 32, opt_file_alignment = 36,
                 opt_size_of_image = 56, opt_checksum = 64;

class Rebuild : public testing::TestWithParam<stub_kind> {
protected:
    void SetUp() override {
        // Reads the raw environment variable, so an empty value skips the case exactly as an unset
        // one does.
        const char *path = getenv(GetParam().env);
        if (!path || !*path) GTEST_SKIP() << GetParam().env << " is not set";
        stub = testfs::read_all(path);
        std::string error;
        ASSERT_TRUE(pe::parse(stub, image, error)) << error;
    }

    // Index of the named section in the image's table.
    static size_t section(const pe::image &img, const char *name) {
        // Returns the table's size when no section has the name; callers check against that before
        // they index.
        for (size_t i = 0; i < img.sections.size(); i++)
            if (img.sections[i].name == name) return i;
        return img.sections.size();
    }
    static uint32_t field(const bytes &f, const pe::image &img, size_t offset) {
        // Reads a 32-bit field from the file bytes, not from the parsed image, so a test can
        // compare the raw headers of two files.
        return le32(f, img.optional_header + offset);
    }
    static uint32_t header_field(const bytes &f, const pe::image &img, size_t index, size_t offset) {
        // Section headers are 40 bytes each; tests use offsets 8 (virtual size), 12 (virtual
        // address), 16 (raw size), 20 (raw offset) and 36 (characteristics).
        return le32(f, img.section_table + 40 * index + offset);
    }

    // Branding that asks for every part: the five test images, two version strings and a manifest;
    // the EXPECTs report a failure but do not stop the caller.
    stubres::branding everything() {
        stubres::branding b;
        std::string error;
        b.has_icon = true;
        EXPECT_TRUE(stubres::parse_ico(icow::ico(several_images()), b.icon, error)) << error;
        for (const char *kv : {"FileVersion=1.2.3.4", "ProductName=Demo"})
            EXPECT_TRUE(stubres::add_option(b, "--version-info", kv, error)) << error;
        EXPECT_TRUE(stubres::add_option(b, "--manifest", "requireAdministrator", error)) << error;
        return b;
    }

    bytes stub;
    pe::image image;
};

// Nothing asked, nothing changed: the default package carries the stub
// exactly as built.
TEST_P(Rebuild, LeavesTheStubAloneWhenNothingIsAsked) {
    bytes copy = stub;
    std::string error;
    // A default-built branding asks for nothing, and the file must come back byte for byte.
    ASSERT_TRUE(stubres::apply(stubres::branding(), copy, error)) << error;
    EXPECT_TRUE(copy == stub);
}

// The tree builder lays the stub's own resources out exactly as the
// resource compiler did.
TEST_P(Rebuild, BuildsTheStubsOwnTreeByteForByte) {
    size_t rsrc = section(image, ".rsrc");
    ASSERT_LT(rsrc, image.sections.size());
    const pe::section &s = image.sections[rsrc];
    bytes tree;
    std::string error;
    ASSERT_TRUE(stubres::build_tree(image.resources, s.virtual_address, tree, error)) << error;
    // The rebuilt tree must be exactly the resource section's virtual size, and then match the
    // bytes found at the section's raw offset.
    ASSERT_EQ(tree.size(), s.virtual_size);
    EXPECT_TRUE(std::equal(tree.begin(), tree.end(), stub.begin() + s.raw_offset));
}

// The resources grow by some pages: the relocations move up behind them
// with their data directory entry; everything before the resources stays
// in place byte for byte but for the fields that describe the new file.
TEST_P(Rebuild, MovesOnlyTheRelocationsAndKeepsTheHeadersTrue) {
    stubres::branding b = everything();
    // A large, incompressible image: the tree spans several pages.
    b.icon.back().data = icow::png(256, yellow, true);
    bytes out = stub;
    std::string error;
    ASSERT_TRUE(stubres::apply(b, out, error)) << error;
    pe::image img;
    ASSERT_TRUE(pe::parse(out, img, error)) << error;

    const size_t rsrc = section(img, ".rsrc"), reloc = section(img, ".reloc"), count = img.sections.size();
    // The checks below rely on the relocations being the section right after the resources and the
    // last section of all.
    ASSERT_EQ(reloc, rsrc + 1);
    ASSERT_EQ(reloc, count - 1);
    const uint32_t file_alignment = field(out, img, opt_file_alignment);
    const uint32_t section_alignment = field(out, img, opt_section_alignment);
    const pe::section &old_rsrc = image.sections[rsrc], &old_reloc = image.sections[reloc];
    const uint32_t tree_size = header_field(out, img, rsrc, 8), rsrc_raw = header_field(out, img, rsrc, 16);
    const uint32_t reloc_va = header_field(out, img, reloc, 12), reloc_raw = header_field(out, img, reloc, 16);
    const uint32_t reloc_at = header_field(out, img, reloc, 20);
    // Only a tree larger than three section alignments makes the relocations move by more than one
    // page.
    EXPECT_GT(tree_size, 3 * section_alignment) << "the case must move the relocations by pages";
    EXPECT_EQ(header_field(out, img, rsrc, 12), old_rsrc.virtual_address) << "the resources stay in place";
    EXPECT_EQ(header_field(out, img, rsrc, 20), old_rsrc.raw_offset);
    EXPECT_EQ(rsrc_raw % file_alignment, 0u);
    // The raw size is at least the tree size and a multiple of the file alignment.
    EXPECT_GE(rsrc_raw, tree_size);
    // The relocations start at the first section boundary after the tree: with resources at
    // 0x5000, a tree of 0x3400 bytes and an alignment of 0x1000, that is 0x9000.
    EXPECT_EQ(reloc_va, (old_rsrc.virtual_address + tree_size + section_alignment - 1) / section_alignment *
                            section_alignment);
    EXPECT_EQ(reloc_at, old_rsrc.raw_offset + rsrc_raw);
    EXPECT_EQ(reloc_at + reloc_raw, out.size()) << "the relocations end the file";
    EXPECT_EQ(out.size() % file_alignment, 0u);

    // The relocation blocks themselves, unchanged: their targets did not move.
    EXPECT_TRUE(std::equal(stub.begin() + header_field(stub, image, reloc, 20),
                           stub.begin() + header_field(stub, image, reloc, 20) + reloc_raw, out.begin() + reloc_at));

    // Data directories: resources (2) the new tree, relocations (5) moved
    // with their section.
    const size_t dirs = img.data_directories;
    EXPECT_EQ(le32(out, dirs + 16), old_rsrc.virtual_address);
    EXPECT_EQ(le32(out, dirs + 20), tree_size);
    // Directory 5, at 8 bytes per entry, keeps its offset inside the relocation section while the
    // section as a whole moves.
    EXPECT_EQ(le32(out, dirs + 40) - reloc_va, le32(stub, dirs + 40) - old_reloc.virtual_address);
    EXPECT_EQ(le32(out, dirs + 44), le32(stub, dirs + 44));

    // SizeOfImage ends at the last section, rounded to the alignment;
    // SizeOfInitializedData is the sum the linker made, for the new sizes;
    // the checksum is that of the new file; SfxSize its size.
    EXPECT_EQ(field(out, img, opt_size_of_image),
              (reloc_va + header_field(out, img, reloc, 8) + section_alignment - 1) / section_alignment *
                  section_alignment);
    // Adds the raw sizes of the sections flagged with 0x40 in their characteristics, which the
    // assertion below checks is how the stub's own SizeOfInitializedData was computed.
    auto initialized = [](const bytes &f, const pe::image &im) {
        uint32_t sum = 0;
        for (size_t i = 0; i < im.sections.size(); i++)
            if (header_field(f, im, i, 36) & 0x40) sum += header_field(f, im, i, 16);
        return sum;
    };
    ASSERT_EQ(field(stub, image, opt_initialized_data), initialized(stub, image)) << "the linker's rule";
    EXPECT_EQ(field(out, img, opt_initialized_data), initialized(out, img));
    // The checksum function is given the field's offset so that it can leave that field out of its
    // sum.
    EXPECT_EQ(field(out, img, opt_checksum), stubres::pe_checksum(out, img.optional_header + opt_checksum));
    uint64_t sfx;
    ASSERT_TRUE(pe::find_sfxsize(out, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, sfx, error)) << error;
    EXPECT_EQ(pe::value_at(out, sfx), out.size());

    // Everything before the resources is the stub's, once the fields
    // above are put back.
    bytes head(out.begin(), out.begin() + old_rsrc.raw_offset);
    // Restores each header field the rebuild may change: the resource directory's size (dirs+20),
    // the relocation directory's address (dirs+40), SfxSize and three optional-header fields; the
    // resource address at dirs+16 needs no restoring since it must be unchanged.
    for (size_t at : {img.optional_header + opt_initialized_data, img.optional_header + opt_size_of_image,
                      img.optional_header + opt_checksum, (size_t)dirs + 20, (size_t)dirs + 40, (size_t)sfx})
        put32(head, at, le32(stub, at));
    // The headers of the resource and relocation sections get back the stub's sizes, addresses and
    // offsets.
    for (size_t i = rsrc; i < count; i++)
        for (size_t off : {8, 12, 16, 20}) put32(head, img.section_table + 40 * i + off, header_field(stub, image, i, off));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), stub.begin()));

    // The resources as asked: the stub's icon replaced by the five images
    // and their group, the version block, the manifest.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got, want;
    for (const pe::resource &r : img.resources) got.push_back(std::make_tuple(r.type, r.id, r.language));
    // The stub's icon is gone: the five images are renumbered from 1, and every new resource is in
    // language 0x409.
    for (uint32_t id = 1; id <= 5; id++) want.push_back(std::make_tuple(stubres::type_icon, id, 0x409u));
    want.push_back(std::make_tuple(stubres::type_group_icon, 1u, 0x409u));
    want.push_back(std::make_tuple(stubres::type_version, 1u, 0x409u));
    want.push_back(std::make_tuple(stubres::type_manifest, 1u, 0x409u));
    EXPECT_EQ(got, want);

    // The same inputs, the same bytes.
    bytes again = stub;
    // Applying the same branding to a fresh copy must give the same bytes, so the output depends
    // on nothing but its inputs.
    ASSERT_TRUE(stubres::apply(b, again, error)) << error;
    EXPECT_TRUE(again == out);
}

// An option alone replaces only its own part: the stub keeps its icon.
TEST_P(Rebuild, KeepsTheStubsIconUnlessOneIsGiven) {
    stubres::branding b;
    std::string error;
    ASSERT_TRUE(stubres::add_option(b, "--manifest", "asInvoker", error));
    bytes out = stub;
    ASSERT_TRUE(stubres::apply(b, out, error)) << error;
    pe::image img;
    ASSERT_TRUE(pe::parse(out, img, error)) << error;
    // The stub's own resources keep their order and bytes, and the manifest is appended after
    // them.
    ASSERT_EQ(img.resources.size(), image.resources.size() + 1);
    for (size_t i = 0; i < image.resources.size(); i++) EXPECT_TRUE(img.resources[i].data == image.resources[i].data);
    EXPECT_EQ(img.resources.back().type, stubres::type_manifest);
}

// The settings go in as RT_RCDATA 1 in the stub's language and replace any
// the stub carries already (one cut from an earlier package), whatever its
// language: the stub would find either.
TEST_P(Rebuild, SettingsReplaceAnyTheStubCarries) {
    // Plants an RT_RCDATA 1 in language 0, unlike the language the settings are written in, to
    // show it is replaced rather than left beside them.
    std::vector<pe::resource> earlier = image.resources;
    pe::resource old;
    old.type = stubres::type_rcdata;
    old.id = 1;
    old.language = 0;
    old.data = bytes(12, 'o');
    earlier.push_back(old);
    bytes out = stub;
    std::string error;
    ASSERT_TRUE(stubres::replace_resources(out, earlier, error)) << error;
    stubres::branding b;
    b.has_settings = true;
    b.settings = {'P', 'S', 'E', 'T', 2, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(stubres::apply(b, out, error)) << error;
    pe::image img;
    ASSERT_TRUE(pe::parse(out, img, error)) << error;
    // The search covers every language, so exactly one match means the old entry is gone.
    std::vector<const pe::resource *> found = pe::find_resources(img, stubres::type_rcdata, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->language, stubres::language_en_us);
    EXPECT_TRUE(found[0]->data == b.settings);
}

// The checksum function agrees with the linker's: the stub as linked (the
// placeholder back in SfxSize) carries a checksum the linker computed.
TEST_P(Rebuild, ChecksumAgreesWithTheLinkers) {
    uint64_t sfx;
    std::string error;
    ASSERT_TRUE(pe::find_sfxsize(stub, image, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, sfx, error)) << error;
    bytes linked = stub;
    // The stored file holds the real size in SfxSize; putting the placeholder back gives the bytes
    // the stored checksum field is compared against.
    put32(linked, sfx, PELLOR_SFXSIZE_PLACEHOLDER);
    EXPECT_EQ(stubres::pe_checksum(linked, image.optional_header + opt_checksum),
              field(linked, image, opt_checksum));
}

// Layouts the rebuild cannot keep valid are refused, the stub unchanged.
TEST_P(Rebuild, RefusesLayoutsItCannotKeepValid) {
    const size_t dirs = image.data_directories, rsrc = section(image, ".rsrc"), reloc = section(image, ".reloc");
    ASSERT_LT(reloc, image.sections.size());
    const uint32_t rsrc_va = image.sections[rsrc].virtual_address;
    struct {
        const char *name;
        std::function<void(bytes &)> change;
        const char *says;
    } cases[] = {
        {"a section after the resources that is not the relocations",
         [&](bytes &f) { put32(f, dirs + 40, 0), put32(f, dirs + 44, 0); }, "other than its base relocations"},
        {"a relocation into the resources",
         [&](bytes &f) { put32(f, header_field(f, image, reloc, 20), rsrc_va); }, "points into the resources"},
        {"a data directory inside the resources",
         [&](bytes &f) { put32(f, dirs + 48, rsrc_va + 16), put32(f, dirs + 52, 28); },
         "data directory 6 lies in or after"},
        {"a signature", [&](bytes &f) { put32(f, dirs + 32, 0x10000), put32(f, dirs + 36, 8); }, "signed"},
        {"bytes after the last section", [&](bytes &f) { f.resize(f.size() + 512, 0); },
         "data after its last section"},
    };
    for (const auto &c : cases) {
        bytes f = stub;
        c.change(f);
        // The copy is taken after the change, so a refusal must leave the damaged input exactly as
        // it was handed over.
        bytes before = f;
        std::string error;
        std::vector<pe::resource> none;
        EXPECT_FALSE(stubres::replace_resources(f, none, error)) << c.name;
        EXPECT_TRUE(contains(error, c.says)) << c.name << ": " << error;
        EXPECT_TRUE(f == before) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Rebuild, testing::Values(stub_kind{"PELLOR_STUB_X86"}, stub_kind{"PELLOR_STUB_X64"}),
                         [](const testing::TestParamInfo<stub_kind> &i) {
                             // The stub's variable name picks the instance name, so the cases read
                             // as x86 and x64.
                             return std::string(strstr(i.param.env, "X86") ? "x86" : "x64");
                         });

// The tree refuses what it cannot lay out.
TEST(ResourceTree, RefusesDuplicatesAndNames) {
    bytes tree;
    std::string error;
    pe::resource a;
    a.type = 24;
    a.id = 1;
    a.language = 0x409;
    // Two resources with the same type, id and language; 0x409 shows up in the message as 1033.
    EXPECT_FALSE(stubres::build_tree({a, a}, 0x1000, tree, error));
    EXPECT_TRUE(contains(error, "two resources of type 24, name 1 and language 1033")) << error;
    pe::resource named = a;
    named.id = 0xffffffffu; // how the reader reports a name
    EXPECT_FALSE(stubres::build_tree({named}, 0x1000, tree, error));
    EXPECT_TRUE(contains(error, "a name instead of a number")) << error;
}

} // namespace
