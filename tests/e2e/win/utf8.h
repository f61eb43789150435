// utf8.h - the test programs talk UTF-8 to the host and UTF-16 to Windows:
// every name they pass on or report goes through the wide calls, so they
// see what a user sees whatever the ANSI code page.
#ifndef PELLOR_E2E_WIN_UTF8_H
#define PELLOR_E2E_WIN_UTF8_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

inline std::string utf8(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    if (n <= 1) return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &out[0], n, NULL, NULL);
    out.resize((size_t)n - 1);
    return out;
}

inline std::string utf8(const std::wstring &w) { return utf8(w.c_str()); }

inline std::wstring wide(const std::string &s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, NULL, 0);
    if (n <= 1) return std::wstring();
    std::wstring out((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &out[0], n);
    out.resize((size_t)n - 1);
    return out;
}

#endif
