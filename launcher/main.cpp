// main.cpp - the entry point and the run from start to finish.
//
// There is no C runtime start-up: the linker enters at PellorEntry
// (cmake/stub.cmake), which restricts where DLLs are looked for, runs
// WinMain and hands its result to ExitProcess. Nothing else needs
// initialising first: the stub has no global constructors, and every
// failure path ends the process itself.
#include "pellor.h"

// The image base, which is the module handle; the linker defines it, so the
// entry point needs no GetModuleHandle call.
extern "C" IMAGE_DOS_HEADER __ImageBase;

RunSettings Settings;

void LoadSettings() {
    // No resource: the defaults, as zero-initialised.
    HRSRC found = FindResourceW(NULL, MAKEINTRESOURCEW(SETTINGS_RESOURCE_NAME),
                                MAKEINTRESOURCEW(SETTINGS_RESOURCE_TYPE));
    if (!found) return;
    HGLOBAL loaded = LoadResource(NULL, found);
    const void *data = loaded ? LockResource(loaded) : NULL;
    if (!data || !ReadSettings((const uint8_t *)data, SizeofResource(NULL, found), &Settings))
        FatalMessage("The package's settings are damaged.");
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE prev, LPSTR cmdline, int show) {
    (void)instance;
    (void)prev;
    (void)cmdline;
    (void)show;

    // First: how a stop is reported and what status it ends with depend on
    // them.
    LoadSettings();
    LocateCab();
    CreateWorkDirectory(WorkDir);

    ERF erf = {};
    HFDI hfdi = FDICreate(HeapAllocate, HeapRelease, FNOPEN, FNREAD, FNWRITE, FNCLOSE,
                          FNSEEK, cpu80386, &erf);
    if (!hfdi) FatalMessage("FDICreate() failed: code %d\n", (int)erf.erfOper);

    // FDICopy takes the cabinet as directory + name, and the cabinet is
    // this very file. Both are UTF-8, as the open callback reads them; '\\'
    // never occurs inside another UTF-8 character, so the last one splits
    // the path between characters.
    char modulePath[UTF8_BYTES(PATH_BUFFER)];
    char cabName[UTF8_BYTES(PATH_BUFFER)];
    ModulePath(modulePath);
    char *end = modulePath;
    while (*end) ++end;
    char *slash = end;
    while (slash > modulePath && *slash != '\\') --slash;
    if (*slash != '\\') FatalMessage("Failed to split path %s.", modulePath);
    char *to = cabName;
    for (const char *from = slash + 1; *from; ++from) *to++ = *from;
    *to = '\0';
    slash[1] = '\0';

    if (!FDICopy(hfdi, cabName, modulePath, 0, FNNOTIFY, NULL, NULL)) {
        int code = erf.erfOper;
        FDIDestroy(hfdi);
        FatalMessage("FDICopy() failed: code %d\n", code);
    }
    if (FDIDestroy(hfdi) != TRUE) FatalMessage("FDIDestroy() failed: code %d\n", (int)erf.erfOper);

    DWORD status = RunSetup();
    RemoveWorkDirectory();
    return (Settings.flags & SETTING_EXIT_CODE) ? (int)status : 1;
}

void *SystemFunction(const WCHAR *dll, const char *name) {
    return (void *)GetProcAddress(GetModuleHandleW(dll), name);
}

namespace {

// A package is typically started from a folder full of other downloads,
// and the system loads some DLLs on demand (the message box's theme code,
// uxtheme.dll, for one) by searching the program's own folder first, so a
// DLL lying beside the package would run inside it. From here on DLLs come
// from the system directory only. Systems without SetDefaultDllDirectories
// (Windows 7 without KB2533623 and older) still have SetDllDirectoryW,
// whose empty string at least takes the current directory out of the
// search; the program's folder stays in it there.
void RestrictDllSearch() {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    SetDefaultDllDirectoriesFn set =
        (SetDefaultDllDirectoriesFn)SystemFunction(L"kernel32.dll", "SetDefaultDllDirectories");
    if (!set || !set(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

} // namespace

// The loader enters here with whatever stack alignment it likes; i686 code
// built by GCC assumes 16 bytes, so realign once at the top.
extern "C" [[noreturn]] void PellorEntry();

#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void PellorEntry() {
    RestrictDllSearch();
    ExitProcess((UINT)WinMain((HINSTANCE)&__ImageBase, NULL, (LPSTR) "", SW_SHOWDEFAULT));
}
