// access.cpp - finding the cabinet appended to the stub, and the callbacks
// through which the fdi library reads it and writes the files.
//
// The library sees the stub file as if it were the bare cabinet: every open
// positions the handle at SfxSize, and every seek adds or removes SfxSize,
// so the offsets in the cabinet header work unchanged.
#include "cab_format.h"
#include "pellor.h"
#include "position.h"
#include "safename.h"

namespace {

// Enough to hold the first bytes of any cabinet; only the signature is
// checked here, the library validates the rest.
constexpr DWORD PROBE_BYTES = 4096;

HANDLE as_handle(intptr_t h) { return (HANDLE)h; }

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

    char path[UTF8_BYTES(PATH_BUFFER)];
    ModulePath(path);
    WCHAR wide[PATH_BUFFER];
    ToWide(path, wide, PATH_BUFFER);
    HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) InternalError("LocateCab::CreateFile", 0);

    if (SetFilePointer(file, (LONG)SfxSize, NULL, FILE_BEGIN) != SfxSize)
        FatalMessage("LocateCab::The SfxSize parameter is incorrect.");
    DWORD got = 0;
    if (!ReadFile(file, probe, PROBE_BYTES, &got, NULL)) InternalError("LocateCab::ReadFile()", 0);
    if (got < 4) FatalMessage("There is no attached file.");
    uint32_t signature;
    __builtin_memcpy(&signature, probe, 4);
    if (signature != cabfmt::signature_word) FatalMessage("The file attached is not a CAB file.");

    if (!HeapFree(GetProcessHeap(), 0, probe)) InternalError("LocateCab::HeapFree2()", 0);
    CloseHandle(file);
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
    // The path is the package's directory, UTF-8 like every path the stub
    // hands the library, and a cabinet name: our own, or the next cabinet's
    // as a cabinet stores it, which must then be UTF-8 too. One that is not,
    // or a path over MAX_PATH, fails like an open the system refused.
    WCHAR wide[PATH_BUFFER];
    if (!ToWide(path, wide, PATH_BUFFER)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        InternalError("FNOPEN::CreateFile", 0);
    }
    // OPEN_EXISTING: the library also opens the next cabinet of a set by the
    // name stored in the cabinet, and that must never create a file.
    HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) InternalError("FNOPEN::CreateFile", 0);
    if (SetFilePointer(file, (LONG)SfxSize, NULL, FILE_BEGIN) != SfxSize)
        InternalError("FNOPEN::SetFilePointer", 0);
    return (intptr_t)file;
}

uint32_t FNREAD(intptr_t handle, void *buffer, uint32_t count) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle), buffer, count, &got, NULL)) return 0;
    return got;
}

uint32_t FNWRITE(intptr_t handle, void *buffer, uint32_t count) {
    DWORD put = 0;
    if (!WriteFile(as_handle(handle), buffer, count, &put, NULL)) return 0;
    return put;
}

int FNCLOSE(intptr_t handle) { return CloseHandle(as_handle(handle)) ? 0 : -1; }

// Positions in 64 bits (position.h): in a package over 2 GiB, a folder
// that starts below 2 GiB in the cabinet lies past 2 GiB in the file.
int32_t FNSEEK(intptr_t handle, int32_t distance, int origin) {
    LARGE_INTEGER move, position;
    move.QuadPart = distance;
    DWORD method = origin == FDI_SEEK_CUR ? FILE_CURRENT : origin == FDI_SEEK_END ? FILE_END : FILE_BEGIN;
    if (method == FILE_BEGIN && !PackagePosition(SfxSize, distance, &move.QuadPart)) return -1;
    if (!SetFilePointerEx(as_handle(handle), move, &position, method)) return -1;
    return CabinetOffset(SfxSize, position.QuadPart);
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

    // Nothing is written unless the work directory is still the stub's own.
    CheckWorkDirectory();
    ToWide(path, wide, MESSAGE_BUFFER);
    HANDLE file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) FatalMessage(failure, path, (int)GetLastError());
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
