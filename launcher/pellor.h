// pellor.h - what the parts of the stub share.
//
// The stub is a handful of free functions over fixed buffers: find the
// cabinet appended to our own file, extract it into a fresh directory under
// %TEMP% through the fdi library, run setup.exe, wait, remove the files.
// Any failure shows one message box and ends the process with status 0;
// only a complete run ends with 1. There is no C runtime: the entry point
// calls WinMain and ExitProcess directly, so nothing here may rely on
// global constructors, exceptions or the C library.
#ifndef PELLOR_STUB_H
#define PELLOR_STUB_H

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <stdint.h>

#include "fdi.h"
#include "format.h"
#include "settings.h"

// Inside the stub every text is UTF-8 in a char buffer; the system calls
// take UTF-16 (the wide calls, so any name works whatever the ANSI code
// page), and texts are converted just before a call and just after one.
// Limits are counted as those calls count them, in UTF-16 units with the
// terminator: a path is at most MAX_PATH, a message 256. A UTF-8 buffer for
// n units is UTF8_BYTES(n) bytes long (format.h).
enum { PATH_BUFFER = 260, MESSAGE_BUFFER = 256 };

// launcher/main.cpp
// The address of `name` in the module `dll`, which the stub has loaded
// already, or null where this system lacks the function. For functions
// newer than the oldest supported system, and for one whose export is
// forwarded to a DLL the loader would look for beside the package before
// the entry point could restrict the search (see workarea.cpp).
void *SystemFunction(const WCHAR *dll, const char *name);

// launcher/wide.cpp
// Converts UTF-8 `text` into `out`, which holds `units` WCHARs. False when
// the text is not well-formed (ERROR_NO_UNICODE_TRANSLATION) or does not fit
// (ERROR_INSUFFICIENT_BUFFER); the error is left for GetLastError.
bool ToWide(const char *text, WCHAR *out, int units);
// Converts `text`, shorter than `units` UTF-16 units, into `out`, which
// holds UTF8_BYTES(units) bytes.
void FromWide(const WCHAR *text, char *out, int units);

// launcher/main.cpp: the package's settings (settings.h), read by
// LoadSettings before anything else; the defaults until then and in a
// package without any.
extern RunSettings Settings;
void LoadSettings();

// launcher/messages.cpp
// Shows the formatted text (at most 255 UTF-16 units, cut beyond) in a
// message box captioned "Pellor" and ends the process with status 0.
// Where nobody would see the box (settings.h, MessageBoxesSeen), the text
// goes to the event log instead; a package that passes its program's exit
// code on ends with STOP_EXIT_CODE.
[[noreturn]] void FatalMessage(const char *format, ...);
// "Internal Error for <where> <value>(<GetLastError in hex>)", then as
// FatalMessage.
[[noreturn]] void InternalError(const char *where, int value);

// cabinet/sfxsize.cpp: the size in bytes of the stub file itself, which is
// where the appended cabinet starts. Written into the linked file by the
// post-link step (buildtools/set-sfxsize). Defined in assembler under this name,
// so the compiler never sees the placeholder and every use reads memory.
extern const uint32_t SfxSize __asm__("pellor_sfxsize");

// cabinet/access.cpp: the appended cabinet and the fdi callbacks.
// ModulePath puts the path of the stub's own file, as UTF-8, into `path`
// (UTF8_BYTES(PATH_BUFFER) bytes); a path the system had to cut stops the
// run.
void ModulePath(char *path);
void LocateCab();
void *HeapAllocate(uint32_t size);
void HeapRelease(void *block);
intptr_t FNOPEN(char *path, int flags, int mode);
uint32_t FNREAD(intptr_t handle, void *buffer, uint32_t count);
uint32_t FNWRITE(intptr_t handle, void *buffer, uint32_t count);
int FNCLOSE(intptr_t handle);
int32_t FNSEEK(intptr_t handle, int32_t distance, int origin);
intptr_t FNNOTIFY(int code, FDINOTIFICATION *record);

// workarea/workarea.cpp: the temporary directory and setup.exe.
extern char WorkDir[UTF8_BYTES(PATH_BUFFER)];
void CreateWorkDirectory(char *buffer);
// Stops the run unless WorkDir still names the very directory the stub
// created and holds open, and is no reparse point. Called before anything
// is written into it, run from it or deleted in it.
void CheckWorkDirectory();
// Creates the file `name` (UTF-8, one plain name) in the work directory,
// through its held handle, for writing and shared with nobody; or
// INVALID_HANDLE_VALUE with the system's error code in *error.
HANDLE CreateInWorkDirectory(const char *name, DWORD *error);
// Runs the package's program (setup.exe unless its settings name another)
// from the work directory, waits for it (and with SETTING_WAIT_FOR_ALL for
// every process it starts) and returns its exit code.
DWORD RunSetup();
void RemoveWorkDirectory();

#endif
