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
//
// Inside it, nothing goes by path: each extracted file is created, and
// everything is deleted at the end, relative to the held handle (the
// system's own NtCreateFile with the handle as its root, looked up in
// ntdll at run time), so a folder above it swapped for a link cannot send
// a write or a delete anywhere else. The clean-up removes what setup.exe
// left too: read-only files, and folders with their contents, never
// following a reparse point (the link itself goes); a file still held by
// a process setup.exe left behind is tried again for a few seconds.
#include "pellor.h"
#include "dacl.h"
#include "tempdir.h"

char WorkDir[UTF8_BYTES(PATH_BUFFER)];

namespace {

const char *const REPLACED = "The temporary directory %s was replaced during the run.";

// The work directory, open from its creation to the clean-up without
// FILE_SHARE_DELETE, so nobody can delete or rename it meanwhile; and the
// temporary directory it is made, and at last deleted, in: whatever the
// temporary directory's path leads to meanwhile, these two stay the ones
// checked. Zero until then (zero-initialised, so they stay in .bss).
HANDLE held, temp_held;
// The work directory's name in the temporary directory.
WCHAR work_name[16];

// ntdll's file calls, which take a directory handle as the root of a name.
struct nt_string {
    USHORT length, room;
    const WCHAR *text;
};
struct nt_object {
    ULONG size;
    HANDLE root;
    nt_string *name;
    ULONG attributes;
    void *security, *quality;
};
struct nt_io {
    union {
        LONG status;
        void *pointer;
    };
    ULONG_PTR information;
};
typedef LONG(NTAPI *NtCreateFileFn)(HANDLE *, ACCESS_MASK, nt_object *, nt_io *, LARGE_INTEGER *, ULONG, ULONG, ULONG,
                                    ULONG, void *, ULONG);
typedef LONG(NTAPI *NtSetInformationFileFn)(HANDLE, nt_io *, void *, ULONG, int);
typedef LONG(NTAPI *NtQueryDirectoryFileFn)(HANDLE, HANDLE, void *, void *, nt_io *, void *, ULONG, int, BOOLEAN,
                                            nt_string *, BOOLEAN);
typedef ULONG(NTAPI *NtStatusToErrorFn)(LONG);

enum : LONG {
    STATUS_NO_MORE_FILES_ = (LONG)0x80000006,
    STATUS_SHARING_VIOLATION_ = (LONG)0xC0000043,
    STATUS_OBJECT_NAME_COLLISION_ = (LONG)0xC0000035,
    STATUS_CANNOT_DELETE_ = (LONG)0xC0000121,
};
enum : ULONG {
    NT_FILE_OPEN = 1,
    NT_FILE_CREATE = 2,
    NT_DIRECTORY_FILE = 0x1,
    NT_SYNCHRONOUS_IO = 0x20,
    NT_NON_DIRECTORY_FILE = 0x40,
    NT_OPEN_REPARSE_POINT = 0x200000,
    NT_CASE_INSENSITIVE = 0x40, // OBJ_CASE_INSENSITIVE
};
enum : int { NT_DIRECTORY_INFO = 1, NT_BASIC_INFO = 4, NT_DISPOSITION_INFO = 13 };

NtCreateFileFn nt_create;
NtSetInformationFileFn nt_set;
NtQueryDirectoryFileFn nt_list;
NtStatusToErrorFn nt_error;

void load_nt() {
    nt_create = (NtCreateFileFn)SystemFunction(L"ntdll.dll", "NtCreateFile");
    nt_set = (NtSetInformationFileFn)SystemFunction(L"ntdll.dll", "NtSetInformationFile");
    nt_list = (NtQueryDirectoryFileFn)SystemFunction(L"ntdll.dll", "NtQueryDirectoryFile");
    nt_error = (NtStatusToErrorFn)SystemFunction(L"ntdll.dll", "RtlNtStatusToDosError");
    if (!nt_create || !nt_set || !nt_list || !nt_error) InternalError("ntdll", 0);
}

// Opens or creates `name` (`units` UTF-16 units, no terminator needed) in
// the directory `root`, one it creates with the descriptor `security`; the
// status, with the handle in *out.
LONG open_in(HANDLE root, const WCHAR *name, unsigned units, ACCESS_MASK access, ULONG share, ULONG disposition,
             ULONG options, HANDLE *out, void *security = NULL) {
    nt_string text = {(USHORT)(units * sizeof(WCHAR)), (USHORT)(units * sizeof(WCHAR)), name};
    nt_object object = {sizeof object, root, &text, NT_CASE_INSENSITIVE, security, NULL};
    nt_io io;
    *out = INVALID_HANDLE_VALUE;
    return nt_create(out, access | SYNCHRONIZE, &object, &io, NULL, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | NT_SYNCHRONOUS_IO, NULL, 0);
}

unsigned units_of(const WCHAR *text) {
    unsigned n = 0;
    while (text[n]) ++n;
    return n;
}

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

// The user the stub runs as: its token's user (who is also the user
// elevation ran it for), whether the token is elevated, and the descriptor
// for the directories the stub creates.
struct run_user {
    uint8_t sid[DACL_MAX_SID_BYTES];
    uint32_t sid_length;
    alignas(4) uint8_t descriptor[DACL_DESCRIPTOR_BYTES];
};

// False with the error left for GetLastError.
bool get_run_user(run_user *u) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    union {
        TOKEN_USER user;
        uint8_t bytes[sizeof(TOKEN_USER) + DACL_MAX_SID_BYTES];
    } info;
    DWORD got = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, &info, sizeof info, &got);
    // Elevated (a full administrator's token, or SYSTEM): no entry for the
    // user, whose unelevated processes would match it (dacl.h). Systems
    // without elevation say nothing, and keep the entry.
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                    elevation.TokenIsElevated;
    CloseHandle(token);
    if (!ok) return false;
    const uint8_t *sid = (const uint8_t *)info.user.User.Sid;
    uint32_t available = sid >= info.bytes && sid < info.bytes + got ? (uint32_t)(info.bytes + got - sid) : 0;
    uint32_t length = BuildWorkDirDescriptor(u->descriptor, sid, available) ? 8 + 4u * sid[1] : 0;
    if (length == 0) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) u->sid[i] = sid[i];
    u->sid_length = length;
    if (elevated) BuildWorkDirDescriptor(u->descriptor, nullptr, 0);
    return true;
}


// The owner of the directory `dir` (opened with READ_CONTROL) is one the
// run may trust (tempdir.h); otherwise the error to stop with.
DWORD check_owner(HANDLE dir, const run_user *u) {
    alignas(4) uint8_t descriptor[256];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(dir, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed))
        return GetLastError();
    uint32_t length = 0;
    const uint8_t *owner = DescriptorOwner(descriptor, sizeof descriptor < needed ? sizeof descriptor : needed, &length);
    return TrustedOwner(owner, length, u->sid, u->sid_length) ? 0 : ERROR_INVALID_OWNER;
}

// A step of the temporary directory's path that is a reparse point (a
// link, a junction, a mount point) someone untrusted made: they could turn
// it elsewhere while the stub works. One made by the user, SYSTEM or the
// Administrators (a volume mounted as a folder, a redirected profile) is
// theirs to trust.
bool is_foreign_reparse_point(const uint16_t *prefix, void *user) {
    DWORD attributes = GetFileAttributesW((const WCHAR *)prefix);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    HANDLE link = open_directory((const WCHAR *)prefix, READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (link == INVALID_HANDLE_VALUE) return true;
    bool foreign = check_owner(link, static_cast<const run_user *>(user)) != 0;
    CloseHandle(link);
    return foreign;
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
    run_user user;
    if (!get_run_user(&user)) FatalMessage(failure, temp, (unsigned)GetLastError());
    // One the stub has to create gets the work directory's rights.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, user.descriptor, FALSE};
    if (!CreateDirectoryW(wide, &attributes)) {
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) FatalMessage(failure, temp, (unsigned)code);
    }
    // Through no link or mount point someone untrusted made, and owned by
    // someone trusted (tempdir.h). Held from here on, so the work directory
    // is made in the directory checked, not in whatever its path leads to
    // a moment later.
    if (PassesReparsePoint((const uint16_t *)wide, is_foreign_reparse_point, &user))
        FatalMessage(failure, temp, 4395u); // ERROR_REPARSE_POINT_ENCOUNTERED
    temp_held = CreateFileW(wide, READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (temp_held == INVALID_HANDLE_VALUE) FatalMessage(failure, temp, (unsigned)GetLastError());
    if (DWORD error = check_owner(temp_held, &user)) FatalMessage(failure, temp, (unsigned)error);

    // GetTempPath ends with a backslash and the name starts with one; the
    // doubled separator is harmless and kept. A name that exists already
    // fails the creation below rather than being used: whoever made it
    // may own it.
    char name[16];
    FormatText(name, sizeof name, "PELLOR%x", (unsigned)unpredictable());
    if (!FormatText(buffer, PATH_BUFFER, "%s\\%s", temp, name))
        FatalMessage(failure, buffer, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    ToWide(name, work_name, sizeof work_name / sizeof work_name[0]);

    // Made and opened in one step, with the right to list it: a handle with
    // attribute rights alone would not count against others' opens. Anyone
    // may still list, read and write in it, as the extraction and setup.exe
    // do. No delete access: a handle with it would keep programs that open
    // the directory without sharing deletion (setup.exe listing its own
    // folder) from opening it at all.
    load_nt();
    LONG status = open_in(temp_held, work_name, units_of(work_name), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, NT_FILE_CREATE, NT_DIRECTORY_FILE, &held,
                          user.descriptor);
    if (status < 0) FatalMessage(failure, buffer, (unsigned)nt_error(status));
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

namespace {

// Whether the suspended process runs the program `file` holds: the file its
// image came from, by the system's name for it, has the same volume and
// index.
bool is_file(HANDLE process, HANDLE file) {
    // Systems before Vista cannot say; there the held file is trusted.
    typedef BOOL(WINAPI * QueryImageFn)(HANDLE, DWORD, LPWSTR, PDWORD);
    QueryImageFn query = (QueryImageFn)SystemFunction(L"kernel32.dll", "QueryFullProcessImageNameW");
    if (!query) return true;
    WCHAR image[1024];
    DWORD units = 1024;
    if (!query(process, 0, image, &units)) return false;
    HANDLE started = CreateFileW(image, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 NULL, OPEN_EXISTING, 0, NULL);
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = started != INVALID_HANDLE_VALUE && GetFileInformationByHandle(started, &a) &&
                GetFileInformationByHandle(file, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (started != INVALID_HANDLE_VALUE) CloseHandle(started);
    return same;
}

} // namespace

HANDLE CreateInWorkDirectory(const char *name, DWORD *error) {
    WCHAR wide[PATH_BUFFER];
    if (!ToWide(name, wide, PATH_BUFFER)) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file;
    LONG status = open_in(held, wide, units_of(wide), GENERIC_READ | GENERIC_WRITE, 0, NT_FILE_CREATE,
                          NT_NON_DIRECTORY_FILE, &file);
    if (status < 0) {
        // As CreateFile says it for a file that exists.
        *error = status == STATUS_OBJECT_NAME_COLLISION_ ? ERROR_FILE_EXISTS : nt_error(status);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

namespace {

// Copies `units` units of `from` to *to, after a space when `space`.
void put(WCHAR *&to, const WCHAR *from, unsigned units, bool space) {
    if (space) *to++ = L' ';
    while (units--) *to++ = *from++;
}

// Waits until the last process of `job` has ended, as its completion port
// says.
void wait_for_job(HANDLE port, HANDLE job) {
    DWORD message;
    ULONG_PTR key;
    OVERLAPPED *detail;
    while (GetQueuedCompletionStatus(port, &message, &key, &detail, INFINITE))
        if ((HANDLE)key == job && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return;
}

} // namespace

DWORD RunSetup() {
    // The program: setup.exe, or the one the settings name (a plain name,
    // checked when they were read). The settings' UTF-16 is little-endian,
    // as the system's.
    WCHAR name[SETTINGS_MAX_PROGRAM + 1];
    WCHAR *end = name;
    if (Settings.program)
        put(end, (const WCHAR *)Settings.program, Settings.program_units, false);
    else
        put(end, L"setup.exe", 9, false);
    *end = 0;
    char shown[UTF8_BYTES(SETTINGS_MAX_PROGRAM + 1)];
    FromWide(name, shown, SETTINGS_MAX_PROGRAM + 1);
    const char *failure = "Failed to execute %s, error %x";

    CheckWorkDirectory();
    char setupPath[UTF8_BYTES(PATH_BUFFER)];
    if (!FormatText(setupPath, PATH_BUFFER, "%s\\%s", WorkDir, shown))
        FatalMessage(failure, shown, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    WCHAR program[PATH_BUFFER];
    ToWide(setupPath, program, PATH_BUFFER);
    DWORD attributes = GetFileAttributesW(program);
    if (attributes == INVALID_FILE_ATTRIBUTES) FatalMessage("Package contains no %s file at %s.", shown, setupPath);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) FatalMessage("Package %s is not a file.", shown);

    // The program in the held directory, held itself while it runs: shared
    // for reading only, so nobody can change, rename or delete it; and the
    // program started must be that very file.
    HANDLE setup;
    LONG status = open_in(held, name, (unsigned)(end - name), GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ,
                          NT_FILE_OPEN, NT_NON_DIRECTORY_FILE, &setup);
    if (status < 0) FatalMessage(failure, shown, (unsigned)nt_error(status));

    // The program is named explicitly and quoted on the command line, so a
    // space in the temporary path cannot make CreateProcess run a different
    // one; an .msi goes to the system's own msiexec.exe, by its full path,
    // never searched for. Then the fixed arguments and the package's own,
    // as they stand. The command line must be writable, and fit the
    // system's 32,767 units.
    WCHAR system[PATH_BUFFER + 12];
    const WCHAR *application = program;
    unsigned program_units = units_of(program), system_units = 0;
    if (Settings.msi) {
        system_units = GetSystemDirectoryW(system, PATH_BUFFER);
        if (system_units == 0 || system_units >= PATH_BUFFER) FatalMessage(failure, shown, (unsigned)GetLastError());
        WCHAR *tail = system + system_units;
        put(tail, L"\\msiexec.exe", 13, false);
        system_units += 12;
        application = system;
    }
    const WCHAR *passed = (const WCHAR *)ArgumentsOf((const uint16_t *)GetCommandLineW());
    unsigned passed_units = (Settings.flags & SETTING_PASS_ARGUMENTS) ? units_of(passed) : 0;
    if (program_units + system_units + Settings.argument_units + passed_units + 10 > 32767)
        FatalMessage(failure, shown, (unsigned)ERROR_FILENAME_EXCED_RANGE);
    WCHAR *line = (WCHAR *)HeapAllocate(32768 * sizeof(WCHAR)), *to = line;
    if (Settings.msi) {
        put(to, L"\"", 1, false);
        put(to, system, system_units, false);
        put(to, L"\" /i", 4, false);
        put(to, L"\"", 1, true);
    } else {
        put(to, L"\"", 1, false);
    }
    put(to, program, program_units, false);
    put(to, L"\"", 1, false);
    if (Settings.argument_units) put(to, (const WCHAR *)Settings.arguments, Settings.argument_units, true);
    if (passed_units) put(to, passed, passed_units, true);
    *to = 0;

    // The work directory's path, for a program started in it.
    WCHAR directory[PATH_BUFFER];
    ToWide(WorkDir, directory, PATH_BUFFER);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(application, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL,
                        (Settings.flags & SETTING_START_IN_WORK_DIR) ? directory : NULL, &si, &pi))
        FatalMessage(failure, shown, (unsigned)GetLastError());
    HeapRelease(line);
    if (!Settings.msi && !is_file(pi.hProcess, setup)) {
        TerminateProcess(pi.hProcess, 1);
        FatalMessage(REPLACED, WorkDir);
    }

    // Every process the program starts is in its job, so the end of the
    // last one is known. Where the stub's own job allows no job inside it
    // (before Windows 8), the program alone is waited for.
    HANDLE job = NULL, port = NULL;
    if (Settings.flags & SETTING_WAIT_FOR_ALL) {
        job = CreateJobObjectW(NULL, NULL);
        port = job ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1) : NULL;
        JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {job, port};
        if (!port || !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof link) ||
            !AssignProcessToJobObject(job, pi.hProcess))
            port = NULL;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) {
        code = (unsigned)GetLastError();
        CloseHandle(pi.hProcess);
        FatalMessage(failure, shown, (unsigned)code);
    }
    if (port) wait_for_job(port, job);
    CloseHandle(pi.hProcess);
    CloseHandle(setup);
    return code;
}

namespace {

// Folders setup.exe may leave are removed this deep, no deeper.
constexpr int MAX_DEPTH = 32;
// Tries at a file another process still holds, 100 ms apart.
constexpr int HELD_TRIES = 50;

[[noreturn]] void delete_failed(const char *format, const char *dir, const WCHAR *name, unsigned units, LONG status) {
    char path[UTF8_BYTES(PATH_BUFFER)];
    WCHAR wide[PATH_BUFFER];
    if (units >= PATH_BUFFER) units = PATH_BUFFER - 1;
    for (unsigned i = 0; i < units; ++i) wide[i] = name[i];
    wide[units] = 0;
    char shown[UTF8_BYTES(PATH_BUFFER)];
    FromWide(wide, shown, PATH_BUFFER);
    FormatText(path, PATH_BUFFER, units ? "%s\\%s" : "%s", dir, shown);
    FatalMessage(format, path, (unsigned)nt_error(status));
}

void remove_contents(HANDLE dir, const char *shown, int depth);

// Deletes `name` in `dir`: a file, a link (never what it leads to), or a
// folder with everything in it.
void remove_entry(HANDLE dir, const char *shown, const WCHAR *name, unsigned units, ULONG attributes, int depth) {
    const bool folder =
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
    const char *failure = folder ? "Failed to delete directory %s, error=%x." : "Failed to delete file %s, error=%x.";
    ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (folder ? FILE_LIST_DIRECTORY : 0);
    HANDLE entry;
    LONG status;
    for (int tries = 0;; ++tries) {
        status = open_in(dir, name, units, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NT_FILE_OPEN, NT_OPEN_REPARSE_POINT, &entry);
        if (status != STATUS_SHARING_VIOLATION_ || tries == HELD_TRIES) break;
        Sleep(100);
    }
    if (status < 0) delete_failed(failure, shown, name, units, status);
    if (folder) {
        if (depth == MAX_DEPTH) delete_failed(failure, shown, name, units, (LONG)0xC0000101); // not empty
        char inner[UTF8_BYTES(PATH_BUFFER)];
        WCHAR wide[PATH_BUFFER];
        unsigned n = units < PATH_BUFFER ? units : PATH_BUFFER - 1;
        for (unsigned i = 0; i < n; ++i) wide[i] = name[i];
        wide[n] = 0;
        char part[UTF8_BYTES(PATH_BUFFER)];
        FromWide(wide, part, PATH_BUFFER);
        FormatText(inner, PATH_BUFFER, "%s\\%s", shown, part);
        remove_contents(entry, inner, depth + 1);
    }
    nt_io io;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        // Times of 0 are left as they are.
        struct {
            LARGE_INTEGER times[4];
            ULONG attributes;
            ULONG pad;
        } basic = {};
        basic.attributes = attributes & ~(ULONG)FILE_ATTRIBUTE_READONLY;
        if (!basic.attributes) basic.attributes = FILE_ATTRIBUTE_NORMAL;
        nt_set(entry, &io, &basic, sizeof basic, NT_BASIC_INFO);
    }
    // A program still running from the folder (a child setup.exe left)
    // keeps its file from deletion for a while.
    BOOLEAN doomed = TRUE;
    for (int tries = 0;; ++tries) {
        status = nt_set(entry, &io, &doomed, sizeof doomed, NT_DISPOSITION_INFO);
        if (status != STATUS_CANNOT_DELETE_ || tries == HELD_TRIES) break;
        Sleep(100);
    }
    CloseHandle(entry);
    if (status < 0) delete_failed(failure, shown, name, units, status);
}

// Deletes everything in the folder `dir` (shown as `shown`), a batch of
// entries at a time, listed afresh each round until only "." and ".." are
// left.
void remove_contents(HANDLE dir, const char *shown, int depth) {
    alignas(8) uint8_t batch[4096];
    // The first entry the last round deleted: should it be listed again,
    // deleting did not take (the system said yes, the file stayed), and
    // the directory cannot be emptied.
    WCHAR last[256];
    unsigned last_units = 0;
    for (;;) {
        nt_io io;
        LONG status = nt_list(dir, NULL, NULL, NULL, &io, batch, sizeof batch, NT_DIRECTORY_INFO, FALSE, NULL, TRUE);
        if (status == STATUS_NO_MORE_FILES_) return;
        if (status < 0) {
            char pattern[UTF8_BYTES(PATH_BUFFER)];
            FormatText(pattern, PATH_BUFFER, "%s\\*.*", shown);
            FatalMessage("File find failed on %s, error=%x.", pattern, (unsigned)nt_error(status));
        }
        bool removed = false;
        for (uint32_t at = 0;;) {
            // FILE_DIRECTORY_INFORMATION: the next entry's offset at 0, the
            // attributes at 56, the name's length in bytes at 60, the name at 64.
            const uint8_t *e = batch + at;
            ULONG next, attributes, bytes;
            __builtin_memcpy(&next, e, 4);
            __builtin_memcpy(&attributes, e + 56, 4);
            __builtin_memcpy(&bytes, e + 60, 4);
            const WCHAR *name = (const WCHAR *)(e + 64);
            unsigned units = bytes / sizeof(WCHAR);
            bool dots = (units == 1 && name[0] == L'.') || (units == 2 && name[0] == L'.' && name[1] == L'.');
            if (!dots) {
                if (!removed) {
                    bool again = units == last_units && units < 256;
                    for (unsigned i = 0; again && i < units; ++i) again = name[i] == last[i];
                    if (again) delete_failed("Failed to delete directory %s, error=%x.", shown, name, 0,
                                             (LONG)0xC0000101); // STATUS_DIRECTORY_NOT_EMPTY
                    last_units = units < 256 ? units : 0;
                    for (unsigned i = 0; i < last_units; ++i) last[i] = name[i];
                }
                remove_entry(dir, shown, name, units, attributes, depth);
                removed = true;
            }
            if (next == 0 || at + next >= sizeof batch) break;
            at += next;
        }
        if (!removed) return;
    }
}

} // namespace

void RemoveWorkDirectory() {
    // A path that leads elsewhere now stops the run; after the check, what
    // is in the directory goes through the held handle, so what the path
    // leads to meanwhile does not matter.
    CheckWorkDirectory();
    remove_contents(held, WorkDir, 0);

    // The held handle shares no deletion, so it goes first; the directory
    // itself is then deleted by its name in the held temporary directory,
    // never by its path. The temporary directory's part of WorkDir (its
    // trailing backslash kept) and the name give back WorkDir in messages.
    CloseHandle(held);
    char temp[UTF8_BYTES(PATH_BUFFER)];
    unsigned cut = 0;
    for (unsigned i = 0; WorkDir[i]; ++i)
        if (WorkDir[i] == '\\') cut = i;
    for (unsigned i = 0; i < cut; ++i) temp[i] = WorkDir[i];
    temp[cut] = 0;
    remove_entry(temp_held, temp, work_name, units_of(work_name), FILE_ATTRIBUTE_DIRECTORY, 0);
    CloseHandle(temp_held);
}
