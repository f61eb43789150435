// resource_probe.exe - reads a package's icon, version information and
// manifest through the system's own calls, as Explorer and the loader read
// them, and reports them as lines on stdout for the host test:
//
//   resource_probe PACKAGE [SIZE...]
//
//   FIXED file=<a.b.c.d> product=<a.b.c.d> os=<hex> type=<n>
//                                  VS_FIXEDFILEINFO (VerQueryValueW "\")
//   TRANSLATION <lang hex> <code page hex>    the first translation
//   STRING <key>=<value>           each key found under that translation
//   NOVERSION <error>              no version information
//   ICONS <n>                      icon groups (ExtractIconExW, index -1)
//   LARGE <w>x<h> | SMALL <w>x<h>  the first group at the system's sizes
//   ICON <size> <w>x<h> rgb=<hex>  the first group's icon at SIZE pixels
//                                  (PrivateExtractIconsW), the colour at
//                                  its centre
//   MANIFEST <text> | NOMANIFEST   RT_MANIFEST 1, the text escaped
//   RUNLEVEL <n> uiaccess=<0|1>    the activation context the system makes
//                                  of that manifest, as its loader does when
//                                  it starts the package (CreateActCtxW):
//                                  ACTCTX_REQUESTED_RUN_LEVEL, 1 asInvoker,
//                                  2 highestAvailable, 3 requireAdministrator
//   SUPPORTEDOS <n>                its supportedOS entries
//   SETTING <name>=<value>         dpiAware and dpiAwareness in it
//   NOACTCTX <error>               no activation context could be made
//   ERROR <what> <code>
// Texts are UTF-8 with backslash, CR, LF and TAB escaped (\\ \r \n \t).
#include "utf8.h"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

const wchar_t *const keys[] = {L"CompanyName",      L"FileDescription", L"FileVersion",   L"LegalCopyright",
                               L"OriginalFilename", L"ProductName",     L"ProductVersion"};

void version(const wchar_t *path) {
    DWORD ignored = 0, size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) {
        printf("NOVERSION %lu\n", GetLastError());
        return;
    }
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(path, 0, size, &block[0])) {
        printf("ERROR GetFileVersionInfoW %lu\n", GetLastError());
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(&block[0], L"\\", (void **)&fixed, &length) && length >= sizeof *fixed) {
        printf("FIXED file=%lu.%lu.%lu.%lu product=%lu.%lu.%lu.%lu os=%lx type=%lu\n", fixed->dwFileVersionMS >> 16,
               fixed->dwFileVersionMS & 0xffff, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff,
               fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xffff, fixed->dwProductVersionLS >> 16,
               fixed->dwProductVersionLS & 0xffff, fixed->dwFileOS, fixed->dwFileType);
    }
    WORD *translation = NULL;
    if (!VerQueryValueW(&block[0], L"\\VarFileInfo\\Translation", (void **)&translation, &length) || length < 4) {
        printf("ERROR Translation 0\n");
        return;
    }
    printf("TRANSLATION %04x %04x\n", translation[0], translation[1]);
    for (const wchar_t *key : keys) {
        wchar_t query[128];
        _snwprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], key);
        wchar_t *value = NULL;
        if (VerQueryValueW(&block[0], query, (void **)&value, &length) && value)
            printf("STRING %s=%s\n", utf8(key).c_str(), escape(utf8(value)).c_str());
    }
}

// The icon's width and height, and the colour of its centre pixel.
void describe(const char *what, HICON icon) {
    ICONINFO info;
    if (!icon || !GetIconInfo(icon, &info)) {
        printf("ERROR %s %lu\n", what, GetLastError());
        return;
    }
    BITMAP bm;
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    int width = bm.bmWidth, height = info.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
    unsigned rgb = 0;
    if (info.hbmColor) {
        BITMAPINFO bi;
        memset(&bi, 0, sizeof bi);
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        std::string pixels((size_t)width * height * 4, '\0');
        HDC dc = GetDC(NULL);
        if (GetDIBits(dc, info.hbmColor, 0, (UINT)height, &pixels[0], &bi, DIB_RGB_COLORS)) {
            const unsigned char *p = (const unsigned char *)&pixels[((size_t)(height / 2) * width + width / 2) * 4];
            rgb = (unsigned)p[2] << 16 | (unsigned)p[1] << 8 | p[0];
        }
        ReleaseDC(NULL, dc);
        DeleteObject(info.hbmColor);
    }
    DeleteObject(info.hbmMask);
    printf("%s %dx%d rgb=%06x\n", what, width, height, rgb);
}

void icons(const wchar_t *path, int argc, wchar_t **argv) {
    printf("ICONS %u\n", ExtractIconExW(path, -1, NULL, NULL, 0));
    HICON large = NULL, small = NULL;
    if (ExtractIconExW(path, 0, &large, &small, 1) > 0) {
        describe("LARGE", large);
        describe("SMALL", small);
        DestroyIcon(large);
        DestroyIcon(small);
    }
    for (int i = 0; i < argc; i++) {
        int size = _wtoi(argv[i]);
        HICON icon = NULL;
        UINT id = 0;
        char what[32];
        snprintf(what, sizeof what, "ICON %d", size);
        if (PrivateExtractIconsW(path, 0, size, size, &icon, &id, 1, 0) != 1 || !icon) {
            printf("ERROR %s 0\n", what);
            continue;
        }
        describe(what, icon);
        DestroyIcon(icon);
    }
}

void manifest(const wchar_t *path) {
    HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        printf("ERROR LoadLibraryExW %lu\n", GetLastError());
        return;
    }
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!found) {
        printf("NOMANIFEST\n");
    } else {
        const char *text = (const char *)LockResource(LoadResource(module, found));
        printf("MANIFEST %s\n", escape(std::string(text, SizeofResource(module, found))).c_str());
    }
    FreeLibrary(module);
}

void activation_context(const wchar_t *path) {
    ACTCTXW request;
    memset(&request, 0, sizeof request);
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path;
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&request);
    if (context == INVALID_HANDLE_VALUE) {
        printf("NOACTCTX %lu\n", GetLastError());
        return;
    }
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level;
    SIZE_T size = 0;
    if (QueryActCtxW(0, context, NULL, RunlevelInformationInActivationContext, &level, sizeof level, &size))
        printf("RUNLEVEL %d uiaccess=%lu\n", (int)level.RunLevel, level.UiAccess);
    else
        printf("ERROR RunlevelInformation %lu\n", GetLastError());
    char buffer[4096];
    if (QueryActCtxW(0, context, NULL, CompatibilityInformationInActivationContext, buffer, sizeof buffer, &size))
        printf("SUPPORTEDOS %lu\n", ((ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION *)buffer)->ElementCount);
    else
        printf("ERROR CompatibilityInformation %lu\n", GetLastError());
    const wchar_t *const settings[][2] = {
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"},
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"}};
    for (const auto &setting : settings) {
        wchar_t value[256];
        SIZE_T written = 0;
        if (QueryActCtxSettingsW(0, context, setting[0], setting[1], value, 256, &written))
            printf("SETTING %s=%s\n", utf8(setting[1]).c_str(), utf8(value).c_str());
    }
    ReleaseActCtx(context);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        fprintf(stderr, "usage: resource_probe PACKAGE [SIZE...]\n");
        return 2;
    }
    version(argv[1]);
    icons(argv[1], argc - 2, argv + 2);
    manifest(argv[1]);
    activation_context(argv[1]);
    return 0;
}
