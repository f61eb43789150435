// settings_test.cpp - the reader of a package's settings as the stub and
// the tools share it (launcher/settings.h): the resource's bytes, the part
// of a command line after the program's name, and when a message box can
// be seen. What pellor-pack writes and pellor-extract shows is tested
// through the tools in pack_tool_test.cpp and extract_tool_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings.h"

namespace {

typedef std::vector<uint8_t> bytes;

void put16(bytes &b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

// The resource as launcher/settings.h lays it out; the length fields may
// be given apart from the text, to say what the text does not hold.
struct layout {
    const char *tag = "PSET";
    uint32_t flags = 0;
    std::u16string program, arguments;
    int program_field = -1, argument_field = -1; // -1: the text's length
    uint32_t reserved = 0;
    int trim = 0; // bytes cut off the end (negative: a zero byte added)
};

bytes build(const layout &l) {
    bytes b(l.tag, l.tag + 4);
    put16(b, l.flags);
    put16(b, l.program_field >= 0 ? (uint32_t)l.program_field : (uint32_t)l.program.size());
    put16(b, l.argument_field >= 0 ? (uint32_t)l.argument_field : (uint32_t)l.arguments.size());
    put16(b, l.reserved);
    for (char16_t c : l.program) put16(b, c);
    for (char16_t c : l.arguments) put16(b, c);
    if (l.trim > 0) b.resize(b.size() - (size_t)l.trim);
    for (int i = l.trim; i < 0; i++) b.push_back(0);
    return b;
}

layout program(std::u16string name, uint32_t flags = 0) {
    layout l;
    l.program = std::move(name);
    l.flags = flags;
    return l;
}

layout arguments(std::u16string args) {
    layout l;
    l.arguments = std::move(args);
    return l;
}

template <typename F> layout with(layout l, F change) {
    change(l);
    return l;
}

std::u16string units(size_t n, char16_t c) { return std::u16string(n, c); }

// The longest name the reader takes: 251 letters and ".exe".
const std::u16string kLongestName = units(SETTINGS_MAX_PROGRAM - 4, u'a') + u".exe";

struct read_case {
    const char *name;
    layout in;
    bool ok;
    bool msi = false;
};

const read_case kReadCases[] = {
    // Well-formed.
    {"flags_alone", with(layout(), [](layout &l) { l.flags = SETTINGS_KNOWN_FLAGS; }), true},
    {"exe", program(u"app.exe", SETTING_EXIT_CODE), true},
    {"exe_in_capitals", program(u"APP.EXE"), true},
    {"msi", program(u"app.msi"), true, true},
    {"msi_in_mixed_case", program(u"Setup.MsI"), true, true},
    {"name_outside_the_bmp", program(u"\U0001F600.exe"), true},
    {"arguments_alone", arguments(u"/S /D=C:\\Program Files\\App"), true},
    {"program_and_arguments", with(program(u"app.msi"), [](layout &l) { l.arguments = u"/qn REBOOT=ReallySuppress"; }),
     true, true},
    {"longest_name", program(kLongestName), true},
    {"longest_arguments", arguments(units(SETTINGS_MAX_ARGUMENTS, u'x')), true},
    // A lone surrogate in the arguments is passed on as it is; only the
    // name has to be a name.
    {"lone_surrogate_in_arguments", arguments(u"/x \xd800"), true},

    // The size.
    {"empty", with(layout(), [](layout &l) { l.trim = SETTINGS_HEADER_BYTES; }), false},
    {"header_cut_short", with(layout(), [](layout &l) { l.trim = 1; }), false},
    {"text_cut_short", with(program(u"app.exe"), [](layout &l) { l.trim = 2; }), false},
    {"odd_byte_over", with(program(u"app.exe"), [](layout &l) { l.trim = -1; }), false},
    {"unit_over", with(program(u"app.exe"), [](layout &l) { l.trim = -2; }), false},
    // The tag, the flags and the reserved field.
    {"other_tag", with(layout(), [](layout &l) { l.tag = "PSEX"; }), false},
    {"tag_in_lower_case", with(layout(), [](layout &l) { l.tag = "pset"; }), false},
    {"next_flag", with(layout(), [](layout &l) { l.flags = SETTINGS_KNOWN_FLAGS + 1; }), false},
    {"top_flag", with(layout(), [](layout &l) { l.flags = 0x8000; }), false},
    {"reserved_field", with(layout(), [](layout &l) { l.reserved = 1; }), false},
    // The lengths: past the limits, or not those of the text.
    {"name_too_long", program(u"a" + kLongestName), false},
    {"arguments_too_long", arguments(units(SETTINGS_MAX_ARGUMENTS + 1, u'x')), false},
    {"lengths_swapped", with(program(u"app.exe"), [](layout &l) {
         l.arguments = u"/S";
         l.program_field = 2;
         l.argument_field = 7;
     }),
     false},
    {"name_length_past_the_end", with(program(u"app.exe"), [](layout &l) { l.program_field = 8; }), false},
    // A NUL would end the command line there.
    {"nul_in_arguments", arguments(std::u16string(u"/a\0/b", 5)), false},
    // Names the stub's rule refuses, or that it does not start.
    {"directory_part", program(u"sub\\app.exe"), false},
    {"forward_slash", program(u"sub/app.exe"), false},
    {"device_name", program(u"con.exe"), false},
    {"trailing_dot", program(u"app.exe."), false},
    {"control_character", program(u"a\x01.exe"), false},
    {"nul_in_name", program(std::u16string(u"a\0.exe", 6)), false},
    {"batch_file", program(u"app.bat"), false},
    {"command_file", program(u"APP.CMD"), false},
    {"no_extension", program(u"app"), false},
    {"extension_alone_as_name", program(u"exe"), false},
    {"lone_high_surrogate_at_the_end", program(u"app.exe\xd800"), false},
    {"lone_high_surrogate", program(u"a\xd800.exe"), false},
    {"lone_low_surrogate", program(u"a\xdc00.exe"), false},
    {"surrogates_reversed", program(u"a\xdc00\xd800.exe"), false},
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

class ReadSettingsCase : public testing::TestWithParam<read_case> {};

// Well-formed settings read as they are, pointers into the bytes; anything
// else is refused and leaves the defaults, so a stub never runs on half of
// what it read.
TEST_P(ReadSettingsCase, ReadsWhatIsWellFormedAndNothingElse) {
    const read_case &c = GetParam();
    const bytes b = build(c.in);
    RunSettings s;
    s.flags = 0xffff; // anything: the reader sets every field
    s.program = b.data();
    const bool ok = ReadSettings(b.data(), (uint32_t)b.size(), &s);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
        EXPECT_EQ(s.flags, 0);
        EXPECT_FALSE(s.msi);
        EXPECT_EQ(s.program, nullptr);
        EXPECT_EQ(s.program_units, 0u);
        EXPECT_EQ(s.argument_units, 0u);
        return;
    }
    EXPECT_EQ(s.flags, c.in.flags);
    EXPECT_EQ(s.msi, c.msi);
    ASSERT_EQ(s.program_units, c.in.program.size());
    EXPECT_EQ(s.program, c.in.program.empty() ? nullptr : b.data() + SETTINGS_HEADER_BYTES);
    ASSERT_EQ(s.argument_units, c.in.arguments.size());
    EXPECT_EQ(s.arguments, b.data() + SETTINGS_HEADER_BYTES + 2 * c.in.program.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSettingsCase, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<read_case> &i) { return std::string(i.param.name); });

// ========================================================== ArgumentsOf

struct arguments_case {
    const char *name;
    std::u16string line, rest;
};

const arguments_case kArgumentsCases[] = {
    {"unquoted", u"app-setup.exe /S /D=x", u"/S /D=x"},
    {"quoted_with_spaces", u"\"C:\\Program Files\\app-setup.exe\" /qn", u"/qn"},
    {"tabs_and_spaces_between", u"app-setup.exe \t \t/S", u"/S"},
    {"tab_ends_an_unquoted_name", u"app-setup.exe\t/S", u"/S"},
    {"quoted_arguments_kept_as_they_are", u"app.exe  \"a b\"  c  ", u"\"a b\"  c  "},
    {"nothing_after_the_name", u"app-setup.exe", u""},
    {"nothing_after_a_quoted_name", u"\"C:\\a b\\app.exe\"", u""},
    {"only_blanks_after_the_name", u"app.exe  \t ", u""},
    {"quote_never_closed", u"\"C:\\a b\\app.exe /S", u""},
    // The name ends at its closing quote, whatever follows.
    {"text_right_after_the_closing_quote", u"\"app.exe\"/S", u"/S"},
    {"quote_inside_an_unquoted_name", u"a\"b c\" d", u"c\" d"},
    {"empty_line", u"", u""},
};

void PrintTo(const arguments_case &c, std::ostream *os) { *os << c.name; }

class ArgumentsOfCase : public testing::TestWithParam<arguments_case> {};

// The rest of the line, as it stands, found in the line itself.
TEST_P(ArgumentsOfCase, SkipsTheProgramsNameAsWindowsSplitsIt) {
    const arguments_case &c = GetParam();
    const uint16_t *line = reinterpret_cast<const uint16_t *>(c.line.c_str());
    const uint16_t *rest = ArgumentsOf(line);
    ASSERT_GE(rest, line);
    ASSERT_LE(rest, line + c.line.size());
    EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t *>(rest)) == c.rest)
        << "rest at " << rest - line << " of " << c.line.size();
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsOfCase, testing::ValuesIn(kArgumentsCases),
                         [](const testing::TestParamInfo<arguments_case> &i) { return std::string(i.param.name); });

// ===================================================== MessageBoxesSeen

struct boxes_case {
    const char *name;
    uint16_t flags;
    bool station_known;
    uint32_t station_flags, session, os_major;
    bool seen;
};

const uint32_t WSF_VISIBLE = 1;

const boxes_case kBoxesCases[] = {
    {"user_desktop", 0, true, WSF_VISIBLE, 1, 10, true},
    {"other_settings_change_nothing", SETTING_EXIT_CODE | SETTING_PASS_ARGUMENTS | SETTING_WAIT_FOR_ALL, true,
     WSF_VISIBLE, 1, 10, true},
    {"told_to_show_none", SETTING_NO_MESSAGE_BOXES, true, WSF_VISIBLE, 1, 10, false},
    {"station_not_visible", 0, true, 0, 1, 10, false},
    {"station_with_other_bits_only", 0, true, 0xfffffffe, 1, 10, false},
    {"station_unknown", 0, false, WSF_VISIBLE, 1, 10, false},
    {"session_0_on_vista", 0, true, WSF_VISIBLE, 0, 6, false},
    {"session_0_on_windows_11", 0, true, WSF_VISIBLE, 0, 10, false},
    // Before Vista the first user's desktop is in session 0.
    {"session_0_on_xp", 0, true, WSF_VISIBLE, 0, 5, true},
    {"session_0_on_xp_told_to_show_none", SETTING_NO_MESSAGE_BOXES, true, WSF_VISIBLE, 0, 5, false},
    {"remote_session_on_vista", 0, true, WSF_VISIBLE, 2, 6, true},
};

void PrintTo(const boxes_case &c, std::ostream *os) { *os << c.name; }

class MessageBoxesSeenCase : public testing::TestWithParam<boxes_case> {};

TEST_P(MessageBoxesSeenCase, OnlyWhereSomebodyCanSeeThem) {
    const boxes_case &c = GetParam();
    EXPECT_EQ(MessageBoxesSeen(c.flags, c.station_known, c.station_flags, c.session, c.os_major), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageBoxesSeenCase, testing::ValuesIn(kBoxesCases),
                         [](const testing::TestParamInfo<boxes_case> &i) { return std::string(i.param.name); });

} // namespace
