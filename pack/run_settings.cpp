// run_settings.cpp - what the package runs and how: the options, their
// checks and the bytes of the stub's settings resource (see pack.h and
// launcher/settings.h).
#include "pack.h"
#include "safename.h"
#include "settings.h"

namespace pack {

namespace {

// One option of the run settings as the command line spells it, with the settings bit it sets;
// is_run_option and add_run_option both look options up in the table below.
struct run_option {
    const char *name;
    uint16_t flag; // 0 for the two that take a value
};

// A zero flag marks the two options that take a value: is_run_option turns it into takes_value,
// and add_run_option handles both by name before it walks the flags.
const run_option run_options[] = {
    {"--run", 0},
    {"--args", 0},
    {"--pass-args", SETTING_PASS_ARGUMENTS},
    {"--exit-code", SETTING_EXIT_CODE},
    {"--no-message-boxes", SETTING_NO_MESSAGE_BOXES},
    {"--start-in-work-dir", SETTING_START_IN_WORK_DIR},
    {"--wait-all", SETTING_WAIT_FOR_ALL},
};

// Folds only A to Z: bytes of a UTF-8 sequence are 0x80 or above and pass unchanged, so a name's
// length and non-ASCII letters stay as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// Equal but for the case of ASCII letters.
bool same_but_ascii_case(const std::string &a, const std::string &b) {
    // Folding never changes a byte count, so names of different lengths can never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The name's extension, ASCII letters in lower case: ".exe", or "" when
// it has none.
std::string extension(const std::string &name) {
    // The last dot counts, and the extension keeps it: "setup.tar.EXE" gives ".exe", a name
    // without a dot gives "" and so fails the .exe/.msi check.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext;
    for (size_t i = dot; i < name.size(); i++) ext.push_back(ascii_lower(name[i]));
    return ext;
}

// Little-endian, low byte first; only the low 16 bits of v are written.
void put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

// Whether --run's own name can be what the stub runs, before it is looked
// for: an error for what it cannot.
std::string program_problem(const std::string &program) {
    // The checks run in order (batch files, then any other extension, then the name's form), and
    // only the first problem found is returned. The extension is compared in lower case, so
    // "SETUP.EXE" passes.
    const std::string ext = extension(program), shown = "--run " + program;
    if (ext == ".bat" || ext == ".cmd")
        return shown + ": a batch file would run through cmd.exe, which parses the arguments again by its own "
                       "rules (& | < > ^ % and quotes), so the arguments a deployment tool passes would not arrive "
                       "as given; run an .exe, or an .msi (through msiexec.exe)";
    if (ext != ".exe" && ext != ".msi")
        return shown + ": the package starts an .exe itself, or installs an .msi through msiexec.exe, and runs "
                       "nothing else (no scripts); name a file of the package ending in .exe or .msi";
    // A zero reason means a plain name; NAME_ERROR_PATH_NOT_FOUND picks the directory-part
    // message, and any other code picks the message for the remaining causes.
    if (unsigned why = CheckPlainFileName(program.c_str()))
        return shown + ": not a plain file name (" +
               (why == NAME_ERROR_PATH_NOT_FOUND ? "it holds a directory part"
                                                 : "a device name, a control character or one of : * ? \" < > |") +
               "); the package extracts its files into one flat folder, so name one of them as it is stored";
    return "";
}

} // namespace

// takes_value is set only when the option is found.
bool is_run_option(const std::string &option, bool &takes_value) {
    for (const run_option &o : run_options) {
        if (option == o.name) {
            takes_value = o.flag == 0;
            return true;
        }
    }
    return false;
}

// Only --run and --args refuse a second use. A flag option given twice sets the same bit again. An
// empty --args is accepted, but an empty --run is not. given records that some run option was
// seen; dress_stub writes a settings resource only then.
bool add_run_option(run_settings &s, const std::string &option, const std::string &value, std::string &error) {
    if (option == "--run") {
        if (s.has_program) {
            error = "--run is given twice; give the one program the package runs";
            return false;
        }
        if (value.empty()) {
            error = "--run needs the name of a file of the package (an .exe or an .msi)";
            return false;
        }
        s.program = value;
        s.has_program = true;
    } else if (option == "--args") {
        if (s.has_arguments) {
            error = "--args is given twice; give the fixed arguments as one string (quoted for the shell)";
            return false;
        }
        s.arguments = value;
        s.has_arguments = true;
    } else {
        // Options whose flag is zero never reach this loop, because --run and --args are handled
        // above.
        bool known = false;
        for (const run_option &o : run_options) {
            if (o.flag && option == o.name) {
                s.flags |= o.flag;
                known = true;
            }
        }
        if (!known) {
            error = "unknown option " + option;
            return false;
        }
    }
    s.given = true;
    return true;
}

void check_run(run_settings &s, const std::vector<std::string> &names, origin from, findings &f) {
    // f may already hold errors from other checks, so the count before lets this call tell whether
    // it added any.
    const size_t errors_before = f.errors.size();
    if (s.has_arguments) {
        std::u16string wide;
        // Only the first failing check is reported. The length is counted in UTF-16 units, the
        // unit the stub's limit uses.
        if (s.arguments.find('\0') != std::string::npos)
            f.errors.push_back("--args holds a NUL character, where the command line would end; leave it out");
        else if (!to_utf16(s.arguments, wide))
            f.errors.push_back("--args is not valid UTF-8; give the arguments in UTF-8");
        else if (wide.size() > SETTINGS_MAX_ARGUMENTS)
            f.errors.push_back("--args is " + thousands(wide.size()) + " UTF-16 characters long, past the " +
                               thousands(SETTINGS_MAX_ARGUMENTS) +
                               " the stub takes (its command line holds 32,767 with the work folder's path and the "
                               "package's own arguments); shorten them");
    }
    // When several stored names differ only in ASCII case, the last one matched wins. s.program
    // then takes the stored spelling, so the settings name the file exactly as the cabinet or file
    // list holds it.
    if (!s.program.empty()) {
        std::string problem = program_problem(s.program);
        if (problem.empty()) {
            const std::string *found = nullptr;
            for (const std::string &n : names)
                if (same_but_ascii_case(n, s.program)) found = &n;
            if (!found) {
                problem = "--run " + s.program + ": no such file among the " +
                          (from == origin::cabinet ? "cabinet's names" : "files") +
                          " (compared as Windows finds a file, ASCII case ignored); add it, or name the file to "
                          "run as it is stored";
            } else {
                std::u16string wide;
                to_utf16(*found, wide);
                // The limit is checked on the stored spelling, the one the settings will hold.
                if (wide.size() > SETTINGS_MAX_PROGRAM)
                    problem = "--run " + s.program + ": a name of " + std::to_string(wide.size()) +
                              " UTF-16 characters, past the " + std::to_string(SETTINGS_MAX_PROGRAM) +
                              " the stub takes; rename the file";
                s.program = *found;
            }
        }
        if (!problem.empty()) f.errors.push_back(problem);
    }
    // The settings are built and read back only when this call found no error, and the warning
    // below is given only then as well.
    if (f.errors.size() != errors_before) return;
    // What the stub will read, read as it reads it: a name a cabinet
    // stores in its maker's code page may hold a character the stub's rule
    // refuses in a name it reads as UTF-8.
    std::vector<uint8_t> b = settings_bytes(s);
    RunSettings read;
    // Without run options no settings resource is written (see dress_stub), so nothing is read
    // back.
    if (s.given && !ReadSettings(b.data(), (uint32_t)b.size(), &read))
        f.errors.push_back(s.program.empty()
                               ? std::string("the settings do not read back as the stub reads them; please report it")
                               : "--run " + s.program +
                                     ": the stub would refuse this name in its settings, which it reads as UTF-8, "
                                     "where a control character is not a plain file name; rename the file");
    if ((s.flags & SETTING_NO_MESSAGE_BOXES) && !(s.flags & SETTING_EXIT_CODE))
        f.warnings.push_back("--no-message-boxes without --exit-code: a run that stops shows nothing and ends "
                             "with status 0, which deployment tools read as success; add --exit-code to end such "
                             "a run with 1603");
}

// The layout is "PSET", the flags, the program's and the arguments' lengths in UTF-16 units, a
// zero 16-bit field, then both strings with no NUL, each unit little-endian. For example, program
// "a.exe" with no arguments gives 4 + 8 + 10 = 22 bytes.
std::vector<uint8_t> settings_bytes(const run_settings &s) {
    std::u16string program, arguments;
    to_utf16(s.program, program);
    to_utf16(s.arguments, arguments);
    std::vector<uint8_t> b = {'P', 'S', 'E', 'T'};
    put16(b, s.flags);
    put16(b, (uint32_t)program.size());
    put16(b, (uint32_t)arguments.size());
    put16(b, 0);
    for (char16_t c : program) put16(b, c);
    for (char16_t c : arguments) put16(b, c);
    return b;
}

} // namespace pack
