// dll_probe.dll - a DLL that says where it was loaded. The tests copy it
// beside a package under the name of a DLL the system loads on demand
// (uxtheme.dll, which the message box's theme code asks for), as a planted
// DLL would lie in a downloads folder, and tell Wine to prefer such a DLL
// to its own. Loaded into a process, it appends one line to the file named
// by PELLOR_PROBE_LOG:
//   LOADED <the process's program> AS <its own path>
// and declines to stay (DllMain returns FALSE), so the process goes on
// without it as if the DLL were missing.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "utf8.h"

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t log[MAX_PATH], program[MAX_PATH] = L"", own[MAX_PATH] = L"";
    DWORD n = GetEnvironmentVariableW(L"PELLOR_PROBE_LOG", log, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return FALSE;
    GetModuleFileNameW(NULL, program, MAX_PATH);
    GetModuleFileNameW(self, own, MAX_PATH);
    std::string line = "LOADED " + utf8(program) + " AS " + utf8(own) + "\n";
    HANDLE f = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD done;
        WriteFile(f, line.data(), (DWORD)line.size(), &done, NULL);
        CloseHandle(f);
    }
    return FALSE;
}
