// settings.h - what a package's author chose at pack time: the program to
// run and its arguments, the exit status, message boxes, the working
// folder and what to wait for.
//
// pellor-pack stores the choices in the package as one resource of the
// stub image (RT_RCDATA, name 1), so the package's signature covers them; a
// package made without them carries no such resource and runs as it always
// did: setup.exe, no arguments, status 1 or 0. The stub reads the resource
// at its start and stops on one that is not well-formed, rather than guess.
//
// The layout, little-endian, no padding:
//   0  "PSET"
//   4  u16  flags (SETTING_*); a bit this version does not know is refused
//   6  u16  the program's length in UTF-16 units; 0 for setup.exe
//   8  u16  the fixed arguments' length in UTF-16 units
//   10 u16  0
//   12      the program's name, then the fixed arguments, UTF-16, no
//           terminators; the resource ends there
// The program is one plain name (the stub's name rule, safename.h) ending
// in ".exe" or ".msi" (any case); pellor-pack also holds it to a file of
// the package. An .msi is installed by the system's msiexec.exe. The
// arguments hold no NUL.
//
// Portable and freestanding (no windows.h, no C library): the stub,
// pellor-pack, pellor-extract and the host tests share it.
#ifndef PELLOR_SETTINGS_H
#define PELLOR_SETTINGS_H

#include <stdint.h>

enum : uint32_t {
    SETTINGS_RESOURCE_TYPE = 10, // RT_RCDATA
    SETTINGS_RESOURCE_NAME = 1,
    SETTINGS_HEADER_BYTES = 12,
    // The longest program name and fixed arguments taken, in UTF-16 units:
    // the command line they go into holds 32,767 with the work directory's
    // path and the package's own arguments.
    SETTINGS_MAX_PROGRAM = 255,
    SETTINGS_MAX_ARGUMENTS = 8192,
};

enum : uint16_t {
    SETTING_PASS_ARGUMENTS = 0x01,   // the package's own arguments follow the fixed ones
    SETTING_EXIT_CODE = 0x02,        // end with the program's exit code; a stop ends with STOP_EXIT_CODE
    SETTING_NO_MESSAGE_BOXES = 0x04, // a stop is written to the event log, never shown
    SETTING_START_IN_WORK_DIR = 0x08,
    SETTING_WAIT_FOR_ALL = 0x10, // wait for every process the program starts (a job object)
    SETTINGS_KNOWN_FLAGS = 0x1f,
};

// The status of a stopped run in a package that passes its program's exit
// code on: ERROR_INSTALL_FAILURE, which every deployment tool reads as a
// failed installation (never 0, 3010 or 1641, which mean success).
enum : uint32_t { STOP_EXIT_CODE = 1603 };

// The settings as read: pointers into the resource's bytes.
struct RunSettings {
    uint16_t flags;
    bool msi;                // the program is an .msi
    const uint8_t *program;  // UTF-16LE, program_units long; null for setup.exe
    uint32_t program_units;
    const uint8_t *arguments; // UTF-16LE, argument_units long
    uint32_t argument_units;
};

// The settings of a package without the resource: setup.exe, nothing else.
void DefaultSettings(RunSettings *out);

// Reads `size` bytes of the resource into *out; false when they are not
// well-formed settings (a bad size, tag, flag, length, a NUL in the
// arguments, a program name the name rule refuses or that is neither an
// .exe nor an .msi). *out is then the default.
bool ReadSettings(const uint8_t *data, uint32_t size, RunSettings *out);

// The part of a command line after its program's name (the first argument,
// as the system's own start-up code splits it: quoted up to the next quote,
// else up to a space or tab), with the spaces and tabs before it skipped;
// as it stands, not re-quoted. `line` is UTF-16, NUL-terminated.
const uint16_t *ArgumentsOf(const uint16_t *line);

// Whether a stop's message can go into a message box that somebody sees:
// not when the package was told to show none, nor when the process's window
// station is not visible (a service's, where a process started by a
// deployment tool as SYSTEM runs) or cannot be told, nor in session 0 from
// Vista on (`os_major` 6 and later), which no user's desktop shows.
bool MessageBoxesSeen(uint16_t flags, bool station_known, uint32_t station_flags, uint32_t session,
                      uint32_t os_major);

#endif
