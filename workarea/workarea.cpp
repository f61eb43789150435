// workarea.cpp - the temporary directory the cabinet is extracted into, and
// the run of setup.exe from it.
//
// Every path here is built as UTF-8 with the bounded formatter, within
// MAX_PATH UTF-16 units, and converted for the wide call that takes it; a
// path that would not fit stops the run with the message of the step that
// needed it and ERROR_FILENAME_EXCED_RANGE, instead of being cut and used.
#include "pellor.h"

char WorkDir[UTF8_BYTES(PATH_BUFFER)];

void CreateWorkDirectory(char *buffer) {
    const char *failure = "Failed to create temporary directory %s, error=%x";

    WCHAR wide[PATH_BUFFER];
    DWORD length = GetTempPathW(PATH_BUFFER, wide);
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
    // doubled separator is harmless and kept. The tick count makes the name
    // fresh; if it is not, the creation below fails rather than reuse a
    // directory someone else may own.
    if (!FormatText(buffer, PATH_BUFFER, "%s\\PELLOR%x", temp, (unsigned)GetTickCount()))
        FatalMessage(failure, buffer, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    ToWide(buffer, wide, PATH_BUFFER);
    if (!CreateDirectoryW(wide, NULL)) FatalMessage(failure, buffer, (unsigned)GetLastError());
}

void RunSetup() {
    const char *failure = "Failed to execute setup.exe, error %x";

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
    // "." and "..", and any directory setup.exe left behind, do not.
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) {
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

    ToWide(WorkDir, wide, PATH_BUFFER);
    if (!RemoveDirectoryW(wide))
        FatalMessage("Failed to delete directory %s, error=%x.", WorkDir, (unsigned)GetLastError());
}
