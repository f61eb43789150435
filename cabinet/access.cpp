// access.cpp - finding the cabinet appended to the stub, and the callbacks
// through which the fdi library reads it and writes the files.
//
// The library sees the stub file as if it were the bare cabinet: every open
// starts at SfxSize, and every seek adds or removes SfxSize, so the offsets
// in the cabinet header work unchanged.
//
// The package is opened once, by LocateCab, and held until the process
// ends: the open shares reading only, so from then on nobody can write,
// rename or delete it; and it must be the very file the running image was
// mapped from. A package may be renamed while it starts (Windows allows
// that of a running program) and another file put under its name; reading
// the cabinet by path again could then extract and run someone else's
// setup.exe with the rights of whoever started this one. Every read of the
// cabinet goes through the held handle, each library handle with a position
// of its own, so the library's two handles never move each other.
#include "cab_format.h"
#include "pellor.h"
#include "position.h"
#include "safename.h"

// The image base: the running image, mapped from the package.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Enough to hold the first bytes of any cabinet; only the signature is
// checked here, the library validates the rest.
constexpr DWORD PROBE_BYTES = 4096;

HANDLE as_handle(intptr_t h) { return (HANDLE)h; }

// The package, held from LocateCab on, and its path as the library gets it.
HANDLE package;
char package_path[UTF8_BYTES(PATH_BUFFER)];

// A library handle on a cabinet: the file and the handle's own position in
// it (the file's, window included). The library holds two at a time; a
// next cabinet of a set, opened by its path, is a file of its own (`own`).
struct cabinet_view {
    HANDLE file;
    int64_t position;
    bool own;
    bool used;
};
cabinet_view views[4];

cabinet_view *view_of(intptr_t handle) {
    for (cabinet_view &v : views)
        if (handle == (intptr_t)&v && v.used) return &v;
    return nullptr;
}

// Reads up to `count` bytes at `position` of `file`, whatever its file
// pointer, into *got; false when the read fails (a position at or past
// the end reads nothing and is no failure).
bool read_at(HANDLE file, int64_t position, void *buffer, DWORD count, DWORD *got) {
    OVERLAPPED at = {};
    at.Offset = (DWORD)position;
    at.OffsetHigh = (DWORD)(position >> 32);
    *got = 0;
    return ReadFile(file, buffer, count, got, &at) || GetLastError() == ERROR_HANDLE_EOF;
}

// Whether `file` is the file the running image was mapped from: the
// system's own comparison of two mappings (the one the loader made and one
// of `file`), which knows files, not names.
bool is_running_image(HANDLE file) {
    typedef LONG(NTAPI * SameFn)(PVOID, PVOID);
    SameFn same = (SameFn)SystemFunction(L"ntdll.dll", "NtAreMappedFilesTheSame");
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (!same || !mapping) return false;
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1);
    bool ok = view && same(&__ImageBase, view) == 0;
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return ok;
}

HANDLE open_package(const WCHAR *path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

// The package under its name as it stands now, when the name it was
// started by leads elsewhere: the system's name for the mapped image's file
// (a device path, opened through \\?\GLOBALROOT). Invalid when there is
// none, or it is not that file either.
HANDLE open_renamed_package() {
    typedef LONG(NTAPI * QueryFn)(HANDLE, PVOID, int, PVOID, SIZE_T, SIZE_T *);
    QueryFn query = (QueryFn)SystemFunction(L"ntdll.dll", "NtQueryVirtualMemory");
    enum { MAPPED_FILE_NAME = 2, UNITS = 600 };
    static const WCHAR ROOT[] = L"\\\\?\\GLOBALROOT";
    union {
        struct {
            USHORT length, room;
            WCHAR *text;
        } name;
        WCHAR units[UNITS];
    } info;
    WCHAR path[UNITS + sizeof ROOT / sizeof(WCHAR)];
    SIZE_T got = 0;
    if (!query || query(GetCurrentProcess(), &__ImageBase, MAPPED_FILE_NAME, &info, sizeof info, &got) != 0)
        return INVALID_HANDLE_VALUE;
    unsigned n = info.name.length / sizeof(WCHAR), at = 0;
    if (n >= UNITS) return INVALID_HANDLE_VALUE;
    for (const WCHAR *r = ROOT; *r; ++r) path[at++] = *r;
    for (unsigned i = 0; i < n; ++i) path[at++] = info.name.text[i];
    path[at] = 0;
    HANDLE file = open_package(path);
    if (file != INVALID_HANDLE_VALUE && !is_running_image(file)) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    return file;
}

} // namespace

void ModulePath(char *path) {
    WCHAR wide[PATH_BUFFER];
    DWORD length = GetModuleFileNameW(NULL, wide, PATH_BUFFER);
    if (length == 0) InternalError("GetModuleFilename", 0);
    // A result that fills the buffer is a path cut short. Newer systems say
    // so with ERROR_INSUFFICIENT_BUFFER, older ones say nothing; the same
    // error is reported either way.
    if (length >= PATH_BUFFER) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        InternalError("GetModuleFilename", 0);
    }
    FromWide(wide, path, PATH_BUFFER);
}

void LocateCab() {
    void *probe = HeapAlloc(GetProcessHeap(), 0, PROBE_BYTES);
    if (!probe) InternalError("LocateCAB::HeapAllocate()", 0);

    ModulePath(package_path);
    WCHAR wide[PATH_BUFFER];
    ToWide(package_path, wide, PATH_BUFFER);
    package = open_package(wide);
    if (package == INVALID_HANDLE_VALUE) InternalError("LocateCab::CreateFile", 0);
    if (!is_running_image(package)) {
        CloseHandle(package);
        package = open_renamed_package();
        if (package == INVALID_HANDLE_VALUE) FatalMessage("The package %s was replaced while it started.", package_path);
    }

    // A package shorter than SfxSize reads nothing there.
    DWORD got;
    if (!read_at(package, SfxSize, probe, PROBE_BYTES, &got)) InternalError("LocateCab::ReadFile()", 0);
    if (got < 4) FatalMessage("There is no attached file.");
    uint32_t signature;
    __builtin_memcpy(&signature, probe, 4);
    if (signature != cabfmt::signature_word) FatalMessage("The file attached is not a CAB file.");

    if (!HeapFree(GetProcessHeap(), 0, probe)) InternalError("LocateCab::HeapFree2()", 0);
}

// The process heap is the system's too: DLLs in the process may use it from
// threads of their own, so its calls keep their serialisation.
void *HeapAllocate(uint32_t size) {
    void *block = HeapAlloc(GetProcessHeap(), 0, size);
    if (!block) InternalError("HeapAllocate()", 0);
    return block;
}

void HeapRelease(void *block) {
    if (!HeapFree(GetProcessHeap(), 0, block)) InternalError("HeapFree()", 0);
}

intptr_t FNOPEN(char *path, int flags, int mode) {
    (void)flags;
    (void)mode;
    cabinet_view *v = nullptr;
    for (cabinet_view &free_view : views)
        if (!free_view.used) v = &free_view;
    if (!v) InternalError("FNOPEN::CreateFile", 0);
    // The package itself, as FDICopy was given it: the held handle.
    const char *a = path, *b = package_path;
    while (*a && *a == *b) ++a, ++b;
    v->file = package;
    v->own = *a || *b;
    if (v->own) {
        // Another cabinet of the set, beside the package: UTF-8 like every
        // path the stub hands the library, as the cabinet stores its name,
        // which must then be UTF-8 too. One that is not, or a path over
        // MAX_PATH, fails like an open the system refused. OPEN_EXISTING:
        // a name stored in the cabinet must never create a file.
        WCHAR wide[PATH_BUFFER];
        if (!ToWide(path, wide, PATH_BUFFER)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) SetLastError(ERROR_FILENAME_EXCED_RANGE);
            InternalError("FNOPEN::CreateFile", 0);
        }
        v->file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (v->file == INVALID_HANDLE_VALUE) InternalError("FNOPEN::CreateFile", 0);
    }
    v->position = SfxSize;
    v->used = true;
    return (intptr_t)v;
}

uint32_t FNREAD(intptr_t handle, void *buffer, uint32_t count) {
    cabinet_view *v = view_of(handle);
    if (!v) return 0;
    DWORD got;
    if (!read_at(v->file, v->position, buffer, count, &got)) return 0;
    v->position += got;
    return got;
}

uint32_t FNWRITE(intptr_t handle, void *buffer, uint32_t count) {
    DWORD put = 0;
    if (!WriteFile(as_handle(handle), buffer, count, &put, NULL)) return 0;
    return put;
}

// The library closes its cabinet handles, and an output whose write failed.
int FNCLOSE(intptr_t handle) {
    cabinet_view *v = view_of(handle);
    if (!v) return CloseHandle(as_handle(handle)) ? 0 : -1;
    v->used = false;
    return !v->own || CloseHandle(v->file) ? 0 : -1;
}

// Positions in 64 bits (position.h): in a package over 2 GiB, a folder
// that starts below 2 GiB in the cabinet lies past 2 GiB in the file.
int32_t FNSEEK(intptr_t handle, int32_t distance, int origin) {
    cabinet_view *v = view_of(handle);
    if (!v) return -1;
    LARGE_INTEGER size;
    size.QuadPart = -1;
    if (origin == FDI_SEEK_END && !GetFileSizeEx(v->file, &size)) return -1;
    return SeekPosition(SfxSize, v->position, size.QuadPart, distance, origin, &v->position);
}

namespace {

intptr_t create_output(const FDINOTIFICATION *record) {
    char path[UTF8_BYTES(MESSAGE_BUFFER)];
    const char *failure = "Failed to create extractiong file %s, error=%d";

    // The library's names are at most 255 bytes, so at most 255 units.
    // Cabinet makers flag a name stored as UTF-8; any other is in the ANSI
    // code page.
    const bool utf8 = (record->attribs & cabfmt::attr_name_is_utf8) != 0;
    const char *name = record->psz1;
    char decoded[UTF8_BYTES(MESSAGE_BUFFER)];
    WCHAR wide[MESSAGE_BUFFER];
    if (!utf8) {
        MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MESSAGE_BUFFER);
        FromWide(wide, decoded, MESSAGE_BUFFER);
        name = decoded;
    }

    // A UTF-8 name that is not well-formed is refused here too, and so are
    // C1 controls in it; a decoded one keeps them (safename.h).
    unsigned refusal = CheckPlainFileName(name, utf8 ? NAME_AS_UTF8 : NAME_FROM_CODE_PAGE);
    bool fitted = FormatText(path, MESSAGE_BUFFER, "%s\\%s", WorkDir, name);
    if (refusal == 0 && !fitted) refusal = ERROR_FILENAME_EXCED_RANGE;
    if (refusal != 0) {
        SetLastError(refusal);
        FatalMessage(failure, path, (int)GetLastError());
    }

    // Nothing is written once the work directory's path leads elsewhere;
    // and the file is created in the directory the stub holds, whatever the
    // path leads to by then.
    CheckWorkDirectory();
    DWORD error;
    HANDLE file = CreateInWorkDirectory(name, &error);
    if (file == INVALID_HANDLE_VALUE) FatalMessage(failure, path, (int)error);
    return (intptr_t)file;
}

void close_output(const FDINOTIFICATION *record) {
    HANDLE file = as_handle(record->hf);
    FILETIME local, utc;
    if (DosDateTimeToFileTime(record->date, record->time, &local) &&
        LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(file, &utc, NULL, &utc);
    CloseHandle(file);
}

} // namespace

intptr_t FNNOTIFY(int code, FDINOTIFICATION *record) {
    switch (code) {
    case fdintCOPY_FILE:
        return create_output(record);
    case fdintCLOSE_FILE_INFO:
        close_output(record);
        return 1;
    default:
        return 0;
    }
}
