// stub_resources.h - what a package shows of itself in Explorer and to
// the system's loader: its icon, its version information and its manifest,
// set at pack time by rebuilding the stub image's resource section.
//
// The pieces are usable alone (and tested alone): the resource tree, the
// icon resources of an .ico file, a VS_VERSIONINFO block, an application
// manifest, and the rebuild of a finished stub around a new resource tree.
// Everything a user gives is checked before anything is built, and the
// rebuild checks its own result, so a stub either comes out whole and
// consistent or not at all.
//
// The stub finds its cabinet at its own file size (SfxSize, written into
// the image after the link), so the rebuild writes the new size there too:
// a package made from the rebuilt stub runs exactly as one made from the
// stub as built.
#ifndef PELLOR_TOOLS_STUB_RESOURCES_H
#define PELLOR_TOOLS_STUB_RESOURCES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "stub_image.h"

namespace stubres {

typedef std::vector<uint8_t> bytes;

// Resource types (the numbered RT_ values) and the language every resource
// made here carries: English (United States), as the stub's own icon.
constexpr uint32_t type_icon = 3;        // RT_ICON
constexpr uint32_t type_rcdata = 10;     // RT_RCDATA: the package's settings (launcher/settings.h)
constexpr uint32_t type_group_icon = 14; // RT_GROUP_ICON
constexpr uint32_t type_version = 16;    // RT_VERSION
constexpr uint32_t type_manifest = 24;   // RT_MANIFEST
constexpr uint32_t language_en_us = 0x409;

// --------------------------------------------------------------- the tree

// The bytes of a resource section holding `resources` (numbered types,
// names and languages, no two alike), to be loaded at `rva`: the three
// levels of directories depth first, then the data entries, then the data,
// each aligned to 8 bytes. Empty, with a message, when two resources share
// type, name and language or a number does not fit an entry.
bool build_tree(std::vector<pe::resource> resources, uint32_t rva, bytes &out, std::string &error);

// ------------------------------------------------------------------ icons

// One image of an .ico file as its directory describes it; `data` is a
// DIB (BITMAPINFOHEADER, colour image, mask) or a PNG file.
struct icon_image {
    uint8_t width = 0, height = 0; // 0 stands for 256
    uint8_t colours = 0;           // palette entries; 0 for 8 bits and more
    uint16_t planes = 1, bit_count = 0;
    bytes data;
};

// Reads an .ico file: every image, checked for what Windows relies on (the
// header, the directory, each image inside the file and either a DIB whose
// size matches its directory entry or a PNG). The planes and bit count come
// from each image itself: many files leave them 0 in the directory, and
// the system picks the image to show by them.
bool parse_ico(const bytes &file, std::vector<icon_image> &images, std::string &error);

// The RT_ICON resources (names first_id, first_id + 1, ...) and the one
// RT_GROUP_ICON resource `group_id` that lists them.
void icon_resources(const std::vector<icon_image> &images, uint32_t group_id, uint32_t first_id,
                    std::vector<pe::resource> &out);

// ---------------------------------------------------------------- version

// The version information pellor-pack is given, KEY=VALUE by KEY=VALUE.
struct version_info {
    // The two numbered versions, four 16-bit parts each; 0.0.0.0 when not
    // given.
    bool has_file_version = false, has_product_version = false;
    uint16_t file_version[4] = {0, 0, 0, 0};
    uint16_t product_version[4] = {0, 0, 0, 0};
    // Every value given, under its key's own spelling, in the order of
    // `version_keys` (so the order of the options does not matter).
    std::vector<std::pair<std::string, std::string>> strings;
};

// The keys, in the order the string table holds them.
extern const char *const version_keys[7];

// Adds KEY=VALUE (the key in any case). False, with a message naming the
// problem, for a text without "=", an unknown key, a key given twice, an
// empty value, a value that is not UTF-8, or a version that is not four
// dotted numbers from 0 to 65535.
bool add_version_value(version_info &info, const std::string &key_value, std::string &error);

// The VS_VERSIONINFO block: the fixed part with both versions (an
// application for 32-bit Windows, no flags), the strings in one table for
// English (United States) in UTF-16 (040904b0), and the translation that
// names that table. False when the block would pass the 65,535 bytes its
// length field holds.
bool build_version_info(const version_info &info, bytes &out, std::string &error);

// --------------------------------------------------------------- manifest

enum class run_level { as_invoker, highest_available, require_administrator };

// "asInvoker", "highestAvailable" or "requireAdministrator", in any case.
bool parse_run_level(const std::string &text, run_level &level, std::string &error);
const char *run_level_name(run_level level);

// The application manifest: the run level (no UI access), every Windows
// from Vista to 11 as supported, and DPI awareness (per monitor where the
// system has it, else system-wide), so the stub's message box is drawn
// sharp at any scale.
std::string manifest_text(run_level level);

// ------------------------------------------------------------ the rebuild

// Replaces the resources of a finished stub (SfxSize holding its file
// size) with `resources`. The resource section must be the last section
// but for the base relocations; it keeps its address and takes the new
// tree's size, and the relocation section moves up behind it, unchanged,
// with its data directory entry. Nothing else moves: code, data and every
// relocation target stay where they were. SizeOfImage,
// SizeOfInitializedData, the checksum and SfxSize are set for the new
// file. False, the stub unchanged, when its layout is not one this can
// rebuild, or when the result does not read back with these resources.
bool replace_resources(bytes &stub, const std::vector<pe::resource> &resources, std::string &error);

// The PE checksum of a file whose checksum field is at `field`.
uint32_t pe_checksum(const bytes &file, uint64_t field);

// ------------------------------------------------------- pellor-pack's part

// What the package should show, from pellor-pack's options, and the
// settings it runs with (pack::settings_bytes), which the pack library
// adds once they are checked.
struct branding {
    bool has_icon = false, has_version = false, has_manifest = false, has_settings = false;
    std::vector<icon_image> icon;
    version_info version;
    run_level level = run_level::as_invoker;
    bytes settings;

    // Nothing asked: the stub stays exactly as built.
    bool any() const { return has_icon || has_version || has_manifest || has_settings; }
};

// True for the options below: --icon, --version-info and --manifest.
bool is_option(const std::string &option);

// One of those options and its value: --icon FILE.ico (reads and checks the
// file), --version-info KEY=VALUE, --manifest LEVEL. False with a message
// naming the problem.
bool add_option(branding &b, const std::string &option, const std::string &value, std::string &error);

// The stub with the package's icon (the stub's own icon replaced), version
// information, manifest and settings (RT_RCDATA, name 1, any earlier one of
// any language replaced); untouched when nothing was asked.
bool apply(const branding &b, bytes &stub, std::string &error);

} // namespace stubres

#endif
