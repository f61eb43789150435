// msgbox_probe.exe - checks the harness on its own, before any package is
// involved: two boxes like the launcher's (one captioned otherwise), a text
// with a backslash, characters outside any ANSI code page (Cyrillic, CJK,
// one beyond the Basic Multilingual Plane) and a trailing line feed, then a
// known exit status.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    MessageBoxW(NULL, L"probe C:\\dir\\\x0424\x0430\x0439\x043b \x4e2d\xd83d\xde00\n", L"Pellor", 0);
    MessageBoxW(NULL, L"second", L"Other", 0);
    return 5;
}
