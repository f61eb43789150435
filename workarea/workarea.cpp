// workarea.cpp - the temporary directory the cabinet is extracted into, and
// the run of setup.exe from it.
//
// Every path here is built as UTF-8 with the bounded formatter, within
// MAX_PATH UTF-16 units, and converted for the wide call that takes it; a
// path that would not fit stops the run with the message of the step that
// needed it and ERROR_FILENAME_EXCED_RANGE, instead of being cut and used.
//
// The temporary directory is not trusted: when the package runs elevated or
// as SYSTEM it may be one every local user can create things in. So the
// work directory gets a name nobody can guess, rights for nobody but
// SYSTEM, the Administrators and the user running the stub (dacl.h), and a
// handle held on it for the whole run that keeps it from being deleted or
// renamed. Before anything is written into it, run from it or deleted in
// it, CheckWorkDirectory makes sure its path still leads to that very
// directory and not through a reparse point somewhere else.
#include "pellor.h"
#include "dacl.h"

char WorkDir[UTF8_BYTES(PATH_BUFFER)];

namespace {

const char *const REPLACED = "The temporary directory %s was replaced during the run.";

// The work directory, open from its creation to the clean-up without
// FILE_SHARE_DELETE, so nobody can delete or rename it meanwhile. Zero
// until then (zero-initialised, so it stays in .bss).
HANDLE held;

HANDLE open_directory(const WCHAR *path, DWORD access, DWORD share) {
    return CreateFileW(path, access, share, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

// A value nobody can predict, from the system's random number generator
// (RtlGenRandom). Its export from ADVAPI32 forwards to CRYPTBASE.dll, which
// is not a known DLL: imported, the loader would look for it beside the
// package before the entry point runs; looked up now, after the DLL search
// was restricted, it comes from the system directory.
uint32_t unpredictable() {
    typedef BOOLEAN(WINAPI * RtlGenRandomFn)(void *, ULONG);
    RtlGenRandomFn generate = (RtlGenRandomFn)SystemFunction(L"advapi32.dll", "SystemFunction036");
    uint32_t value;
    if (!generate || !generate(&value, sizeof value)) InternalError("RtlGenRandom", 0);
    return value;
}

// The descriptor for the user the stub runs as (its token's user, who is
// also the user elevation ran it for), or false with the error left for
// GetLastError.
bool work_dir_descriptor(uint8_t *descriptor) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    union {
        TOKEN_USER user;
        uint8_t bytes[sizeof(TOKEN_USER) + DACL_MAX_SID_BYTES];
    } info;
    DWORD got = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, &info, sizeof info, &got);
    CloseHandle(token);
    if (!ok) return false;
    const uint8_t *sid = (const uint8_t *)info.user.User.Sid;
    if (sid < info.bytes || sid >= info.bytes + got ||
        BuildWorkDirDescriptor(descriptor, sid, (uint32_t)(info.bytes + got - sid)) == 0) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    return true;
}

} // namespace

void CreateWorkDirectory(char *buffer) {
    const char *failure = "Failed to create temporary directory %s, error=%x";

    // GetTempPath2W (newer systems) gives a process running as SYSTEM the
    // system's own temporary directory, which only SYSTEM may use, instead
    // of C:\Windows\Temp; for everyone else it is GetTempPathW.
    typedef DWORD(WINAPI * GetTempPathFn)(DWORD, LPWSTR);
    GetTempPathFn temp_path = (GetTempPathFn)SystemFunction(L"kernel32.dll", "GetTempPath2W");
    if (!temp_path) temp_path = GetTempPathW;
    WCHAR wide[PATH_BUFFER];
    DWORD length = temp_path(PATH_BUFFER, wide);
    if (length == 0) InternalError("GetTempPath()", 0);
    // A result of PATH_BUFFER or more is the size the path would need.
    if (length >= PATH_BUFFER) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        InternalError("GetTempPath()", 0);
    }
    char temp[UTF8_BYTES(PATH_BUFFER)];
    FromWide(wide, temp, PATH_BUFFER);
    if (!CreateDirectoryW(wide, NULL)) {
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) FatalMessage(failure, temp, (unsigned)code);
    }

    // GetTempPath ends with a backslash and the name starts with one; the
    // doubled separator is harmless and kept. A name that exists already
    // fails the creation below rather than being used: whoever made it
    // may own it.
    if (!FormatText(buffer, PATH_BUFFER, "%s\\PELLOR%x", temp, (unsigned)unpredictable()))
        FatalMessage(failure, buffer, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    ToWide(buffer, wide, PATH_BUFFER);
    alignas(4) uint8_t descriptor[DACL_DESCRIPTOR_BYTES];
    if (!work_dir_descriptor(descriptor)) FatalMessage(failure, buffer, (unsigned)GetLastError());
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    if (!CreateDirectoryW(wide, &attributes)) FatalMessage(failure, buffer, (unsigned)GetLastError());

    // With the right to list it: a handle with attribute rights alone
    // would not count against others' opens. Anyone may still list, read
    // and write in it, as the extraction and setup.exe do.
    held = open_directory(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE);
    CheckWorkDirectory();
}

void CheckWorkDirectory() {
    WCHAR wide[PATH_BUFFER];
    ToWide(WorkDir, wide, PATH_BUFFER);
    // The path's last step as it stands now, not followed if it is a link,
    // and opened afresh: it must be a plain directory with the same volume
    // and file index as the one held since its creation.
    DWORD attributes = GetFileAttributesW(wide);
    HANDLE now = open_directory(wide, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    BY_HANDLE_FILE_INFORMATION before, after;
    bool same = attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                    FILE_ATTRIBUTE_DIRECTORY &&
                GetFileInformationByHandle(held, &before) && GetFileInformationByHandle(now, &after) &&
                !(before.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                before.dwVolumeSerialNumber == after.dwVolumeSerialNumber &&
                before.nFileIndexHigh == after.nFileIndexHigh &&
                before.nFileIndexLow == after.nFileIndexLow;
    if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
    if (!same) FatalMessage(REPLACED, WorkDir);
}

void RunSetup() {
    const char *failure = "Failed to execute setup.exe, error %x";

    CheckWorkDirectory();
    char setupPath[UTF8_BYTES(PATH_BUFFER)];
    if (!FormatText(setupPath, PATH_BUFFER, "%s\\setup.exe", WorkDir))
        FatalMessage(failure, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    WCHAR program[PATH_BUFFER];
    ToWide(setupPath, program, PATH_BUFFER);
    DWORD attributes = GetFileAttributesW(program);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        FatalMessage("Package contains no setup.exe file at %s.", setupPath);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) FatalMessage("Package setup.exe is not a file.");

    // The program is named explicitly and quoted on the command line, so a
    // space in the temporary path cannot make CreateProcess run a different
    // program. The command line must be writable.
    WCHAR commandLine[PATH_BUFFER + 2];
    WCHAR *to = commandLine;
    *to++ = L'"';
    for (const WCHAR *from = program; *from; ++from) *to++ = *from;
    *to++ = L'"';
    *to = L'\0';

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        FatalMessage(failure, (unsigned)GetLastError());
    CloseHandle(pi.hThread);

    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
        unsigned code = (unsigned)GetLastError();
        CloseHandle(pi.hProcess);
        FatalMessage(failure, code);
    }
    CloseHandle(pi.hProcess);
}

void RemoveWorkDirectory() {
    CheckWorkDirectory();
    char pattern[UTF8_BYTES(PATH_BUFFER)];
    if (!FormatText(pattern, PATH_BUFFER, "%s\\*.*", WorkDir))
        FatalMessage("File find failed on %s, error=%x.", pattern,
                     (unsigned)ERROR_FILENAME_EXCED_RANGE);
    WCHAR wide[PATH_BUFFER];
    ToWide(pattern, wide, PATH_BUFFER);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide, &entry);
    if (find == INVALID_HANDLE_VALUE)
        FatalMessage("File find failed on %s, error=%x.", pattern, (unsigned)GetLastError());

    // Only what the extraction made: new files carry the archive attribute.
    // "." and "..", and any directory setup.exe left behind, do not. A
    // reparse point is never deleted or followed: it stays, and the
    // directory's removal below then fails.
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            FILE_ATTRIBUTE_ARCHIVE) {
            char name[UTF8_BYTES(PATH_BUFFER)];
            FromWide(entry.cFileName, name, PATH_BUFFER);
            char path[UTF8_BYTES(PATH_BUFFER)];
            if (!FormatText(path, PATH_BUFFER, "%s\\%s", WorkDir, name))
                FatalMessage("Failed to delete file %s, error=%x.", path,
                             (unsigned)ERROR_FILENAME_EXCED_RANGE);
            ToWide(path, wide, PATH_BUFFER);
            if (!DeleteFileW(wide))
                FatalMessage("Failed to delete file %s, error=%x.", path, (unsigned)GetLastError());
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);

    // The held handle shares no deletion, so it goes first. The path may
    // now be swapped once more, but RemoveDirectoryW takes away only an
    // empty directory or a link itself, never what a link leads to.
    CloseHandle(held);
    ToWide(WorkDir, wide, PATH_BUFFER);
    if (!RemoveDirectoryW(wide))
        FatalMessage("Failed to delete directory %s, error=%x.", WorkDir, (unsigned)GetLastError());
}
