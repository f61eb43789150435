// fake_setup.exe - the setup.exe that end-to-end packages carry.
//
// It reports what the launcher gave it and what it found next to itself,
// then does whatever the package's mode.txt asks, so one program covers
// every scenario; under any name (setup.exe, app.exe: a package may run
// another program), since it finds mode.txt beside itself whatever it is
// called. Its arguments are reported, never read, so:
//   - the report goes to the file named by PELLOR_TEST_LOG, which the
//     harness passes down through the environment and which lies outside
//     the work directory (the work directory is gone when the test reads);
//   - the behaviour comes from mode.txt in its own directory, one command a
//     line, UTF-8:
//       exit N             exit status (default 3: the launcher must end
//                          with 1 whatever setup.exe returns); decimal,
//                          negative or 0x hex, taken modulo 2^32, so
//                          "exit -1", "exit 4294967295" and
//                          "exit 0xFFFFFFFF" all end with 0xFFFFFFFF
//       mkdir NAME         create the directory NAME next to itself
//       write NAME         create the file NAME next to itself
//       look NAME          open NAME next to itself, as an installer looks
//                          for its files, and report what it found
//       readonly NAME      give NAME next to itself the read-only attribute
//       hold-briefly NAME  as hold, but the copy lets go after a second
//       hold-for MS NAME   as hold, but the copy lets go after MS ms, logs
//                          RELEASED and ends: a bootstrapper whose child
//                          outlives it by MS ms
//       hold NAME          start a copy of itself (made beside the log) that
//                          opens NAME next to this one without sharing and
//                          keeps it open; returns once it is held
//       rename-dir SUFFIX  rename its own directory to <dir>SUFFIX
//       acl NAME           report the DACL of NAME next to itself ("." for
//                          its own directory) and the user it runs as
//       random             report 4 bytes of the system's random numbers
//                          (RtlGenRandom), as a 32-bit value in hex
//       wait NAME          report WAITING, then wait (up to 60 s) until a
//                          file NAME exists beside the log, so the test can
//                          act while setup.exe runs
//
// Report lines (the log is appended to, one run a block), names in UTF-8
// as the wide calls give them:
//   CMDLINE <GetCommandLineW>
//   CWD <GetCurrentDirectoryW>
//   MODULE <GetModuleFileNameW>
//   STATION flags=<hex> session=<n> name=<station>\<desktop>
//       the process's window station's UOI_FLAGS (WSF_VISIBLE is 1), its
//       session (ProcessIdToSessionId) and where it runs; flags=? when the
//       station cannot be asked
//   HELD <path> | HOLDFAIL ... | RELEASED <path>   (the holding copy)
//   FILE <name> size=<n> attr=<hex> created=<FILETIME> written=<FILETIME>
//   SEEN <name> size=<n> | UNSEEN <name> error=<GetLastError>
//   USER <SID of the token's user>
//   ACL <name> protected=<0|1> entries=<n> | NOACL <name> error=<code>
//   ACE <name> type=<n> flags=<hex> mask=<hex> sid=<SID>   (one per entry)
//   WAITING <name> | WAITED <name> | WAITFAIL <name>
//   RANDOM <hex> | RANDOMFAIL
//   DONE
// The FILETIME values are 100 ns units since 1601 (UTC), in decimal.
#include "utf8.h"

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;

void logf(const char *fmt, ...) {
    if (log_file == INVALID_HANDLE_VALUE) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n >= (int)sizeof buf) n = sizeof buf - 1;
    DWORD done;
    WriteFile(log_file, buf, (DWORD)n, &done, NULL);
}

unsigned long long ft64(const FILETIME &ft) {
    return ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

std::wstring dir_of(const std::wstring &path) {
    size_t at = path.find_last_of(L'\\');
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

std::wstring env(const wchar_t *name) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

// The holder: opens the file with no sharing, tells the parent, then waits
// to be killed (the harness's job object ends it after the run).
int hold(const wchar_t *path, HANDLE ready, DWORD ms) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        logf("HOLDFAIL %lu\n", GetLastError());
    } else {
        logf("HELD %s\n", utf8(path).c_str());
    }
    SetEvent(ready);
    Sleep(ms);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        logf("RELEASED %s\n", utf8(path).c_str());
    }
    return 0;
}

bool start_holder(const std::wstring &self, const std::wstring &target, DWORD ms) {
    std::wstring log_path = env(L"PELLOR_TEST_LOG");
    if (log_path.empty()) return false;
    // The holder must not run from the work directory: the launcher deletes
    // every file there, and a running image would fail first, hiding the
    // file the scenario holds.
    std::wstring copy = dir_of(log_path) + L"\\holder.exe";
    if (!CopyFileW(self.c_str(), copy.c_str(), FALSE)) {
        logf("HOLDFAIL copy %lu\n", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE ready = CreateEventW(&sa, TRUE, FALSE, NULL);
    std::wstring cmd = L"\"" + copy + L"\" --hold \"" + target + L"\" " +
                       std::to_wstring((unsigned long long)(ULONG_PTR)ready) + L" " + std::to_wstring(ms);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(copy.c_str(), &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        logf("HOLDFAIL start %lu\n", GetLastError());
        return false;
    }
    HANDLE both[2] = {ready, pi.hProcess};
    WaitForMultipleObjects(2, both, FALSE, 20000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// Where a message box of this process would go: a station that is not
// visible (a service's) shows it to nobody.
void report_station() {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags;
    memset(&flags, 0, sizeof flags);
    wchar_t name[256] = L"", desktop[256] = L"";
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    GetUserObjectInformationW(station, UOI_NAME, name, sizeof name, NULL);
    GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop, NULL);
    std::string where = utf8(name) + "\\" + utf8(desktop);
    if (station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, NULL))
        logf("STATION flags=%lx session=%lu name=%s\n", (unsigned long)flags.dwFlags, (unsigned long)session,
             where.c_str());
    else
        logf("STATION flags=? session=%lu name=%s\n", (unsigned long)session, where.c_str());
}

// "exit N": decimal, negative, or hexadecimal after 0x, modulo 2^32.
DWORD exit_status(const char *text) {
    bool negative = *text == '-';
    if (negative) text++;
    unsigned long long value = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? _strtoui64(text + 2, NULL, 16)
                                                                                     : _strtoui64(text, NULL, 10);
    return (DWORD)(negative ? 0 - value : value);
}

void look(const std::wstring &path, const char *name) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           NULL);
    if (h == INVALID_HANDLE_VALUE) {
        logf("UNSEEN %s error=%lu\n", name, GetLastError());
        return;
    }
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    CloseHandle(h);
    logf("SEEN %s size=%lld\n", name, (long long)size.QuadPart);
}

std::string sid_text(PSID sid) {
    wchar_t *text = NULL;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = utf8(text);
    LocalFree(text);
    return out;
}

// The DACL as the system reports it, entry by entry, with the user the
// process runs as, so the host can tell the entries apart.
void report_acl(const std::wstring &path, const char *name) {
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        union {
            TOKEN_USER user;
            BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        } info;
        DWORD got;
        if (GetTokenInformation(token, TokenUser, &info, sizeof info, &got))
            logf("USER %s\n", sid_text(info.user.User.Sid).c_str());
        CloseHandle(token);
    }
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                                        &dacl, NULL, &sd);
    if (error != ERROR_SUCCESS || !dacl) {
        logf("NOACL %s error=%lu\n", name, error);
        if (sd) LocalFree(sd);
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision;
    GetSecurityDescriptorControl(sd, &control, &revision);
    logf("ACL %s protected=%d entries=%u\n", name, (control & SE_DACL_PROTECTED) ? 1 : 0,
         (unsigned)dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER *ace;
        if (!GetAce(dacl, i, (void **)&ace)) continue;
        // Allowed and denied entries share their layout: header, mask, SID.
        ACCESS_ALLOWED_ACE *entry = (ACCESS_ALLOWED_ACE *)ace;
        logf("ACE %s type=%u flags=%x mask=%lx sid=%s\n", name, (unsigned)ace->AceType, (unsigned)ace->AceFlags,
             (unsigned long)entry->Mask, sid_text(&entry->SidStart).c_str());
    }
    LocalFree(sd);
}

void report_random() {
    typedef BOOLEAN(WINAPI * RtlGenRandomFn)(void *, ULONG);
    RtlGenRandomFn generate =
        (RtlGenRandomFn)(void *)GetProcAddress(LoadLibraryW(L"advapi32.dll"), "SystemFunction036");
    unsigned value;
    if (generate && generate(&value, sizeof value))
        logf("RANDOM %x\n", value);
    else
        logf("RANDOMFAIL\n");
}

void wait_for(const char *name) {
    std::wstring log_path = env(L"PELLOR_TEST_LOG");
    std::wstring signal = dir_of(log_path) + L"\\" + wide(name);
    logf("WAITING %s\n", name);
    for (int i = 0; i < 6000; i++) {
        if (GetFileAttributesW(signal.c_str()) != INVALID_FILE_ATTRIBUTES) {
            logf("WAITED %s\n", name);
            return;
        }
        Sleep(10);
    }
    logf("WAITFAIL %s\n", name);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    std::wstring log_path = env(L"PELLOR_TEST_LOG");
    if (!log_path.empty()) {
        log_file = CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    }

    if (__argc == 5 && wcscmp(__wargv[1], L"--hold") == 0)
        return hold(__wargv[2], (HANDLE)(ULONG_PTR)_wcstoui64(__wargv[3], NULL, 10),
                    (DWORD)_wcstoui64(__wargv[4], NULL, 10));

    wchar_t self[32768], cwd[32768];
    GetModuleFileNameW(NULL, self, 32768);
    GetCurrentDirectoryW(32768, cwd);
    logf("CMDLINE %s\n", utf8(GetCommandLineW()).c_str());
    logf("CWD %s\n", utf8(cwd).c_str());
    logf("MODULE %s\n", utf8(self).c_str());
    report_station();
    std::wstring dir = dir_of(self);

    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            unsigned long long size = ((unsigned long long)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
            logf("FILE %s size=%llu attr=%lx created=%llu written=%llu\n", utf8(fd.cFileName).c_str(), size,
                 (unsigned long)fd.dwFileAttributes, ft64(fd.ftCreationTime), ft64(fd.ftLastWriteTime));
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }

    DWORD status = 3;
    FILE *mode = _wfopen((dir + L"\\mode.txt").c_str(), L"rb");
    if (mode) {
        char line[512];
        while (fgets(line, sizeof line, mode)) {
            line[strcspn(line, "\r\n")] = 0;
            char verb[32] = "", arg[480] = "";
            if (sscanf(line, "%31s %479s", verb, arg) < 1) continue;
            std::wstring target = dir + L"\\" + wide(arg);
            if (strcmp(verb, "exit") == 0) {
                status = exit_status(arg);
            } else if (strcmp(verb, "mkdir") == 0) {
                if (!CreateDirectoryW(target.c_str(), NULL)) logf("FAIL mkdir %lu\n", GetLastError());
            } else if (strcmp(verb, "write") == 0) {
                HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                       NULL);
                if (h == INVALID_HANDLE_VALUE) logf("FAIL write %lu\n", GetLastError());
                else CloseHandle(h);
            } else if (strcmp(verb, "look") == 0) {
                look(target, arg);
            } else if (strcmp(verb, "hold") == 0) {
                start_holder(self, target, 30000);
            } else if (strcmp(verb, "hold-briefly") == 0) {
                start_holder(self, target, 1000);
            } else if (strcmp(verb, "hold-for") == 0) {
                char name[480] = "";
                if (sscanf(line, "%*s %*s %479s", name) == 1)
                    start_holder(self, dir + L"\\" + wide(name), (DWORD)strtoul(arg, NULL, 10));
                else
                    logf("FAIL hold-for needs MS NAME\n");
            } else if (strcmp(verb, "readonly") == 0) {
                if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY))
                    logf("FAIL readonly %lu\n", GetLastError());
            } else if (strcmp(verb, "acl") == 0) {
                report_acl(strcmp(arg, ".") == 0 ? dir : target, arg);
            } else if (strcmp(verb, "random") == 0) {
                report_random();
            } else if (strcmp(verb, "wait") == 0) {
                wait_for(arg);
            } else if (strcmp(verb, "rename-dir") == 0) {
                if (!MoveFileW(dir.c_str(), (dir + wide(arg)).c_str())) logf("FAIL rename %lu\n", GetLastError());
            } else {
                logf("FAIL unknown %s\n", verb);
            }
        }
        fclose(mode);
    }
    logf("DONE\n");
    if (log_file != INVALID_HANDLE_VALUE) CloseHandle(log_file);
    // All 32 bits of the status, 0xFFFFFFFF included.
    ExitProcess(status);
}
