// harness.exe - runs one package under Wine the way a user would, and turns
// what the user would see into lines on stdout that the host test reads:
//
//   harness [options] [--] PACKAGE [ARGS...]
//     --tmp WINPATH         TMP and TEMP for the package (Wine takes them from
//                           its registry, so the Unix environment can't)
//     --env NAME=VALUE      one more variable for the package (repeatable)
//     --timeout MS          kill the package's process tree after MS (60000)
//     --plant-dir NAME      as soon as a PELLOR* directory appears under
//                           --tmp, create the directory NAME inside it
//     --hold-package        hold the package file open with delete access
//                           while it runs, from before its first instruction
//                           (the process starts suspended): an open that
//                           shares only reading then fails
//     --replace-package WINPATH
//                           while the package is suspended before its first
//                           instruction, rename it (adding ".started") and
//                           copy WINPATH under its name, as whoever may
//                           delete in its folder can
//     --invisible-station   start the package on a desktop of a window
//                           station of its own that is not visible (no
//                           WSF_VISIBLE), as a service's is; the boxes are
//                           looked for, and answered, on that desktop
//
//   Output, one line per event, in order:
//     MESSAGE caption=<c> text=<t>   a "Pellor" box; OK was pressed
//     DIALOG caption=<c> text=<t>    any other dialog box; OK was pressed
//     STATION <station>\<desktop> flags=<hex>   the station made for
//                                    --invisible-station, with its UOI_FLAGS
//     PLANTED <path> | HELD | REPLACED
//     EXIT <status> | TIMEOUT | ERROR <what> <code>
//     LEFT <n>                       after EXIT: how many processes the
//                                    package started were still running when
//                                    it ended (the job's active processes)
//   Texts escape backslash, CR, LF, TAB and other control bytes (\\ \r \n
//   \t \xHH) so that one event stays on one line and decodes exactly.
//
// Arguments, texts and paths are UTF-8 on both sides and go through the
// wide calls here, so any character reaches the package and comes back.
//
// Every process the package starts runs in a job object, so a setup.exe
// that leaves a child behind can't outlive the run.
#include "utf8.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string escape(const char *s) {
    std::string out;
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Arguments that need no quoting pass unchanged; the rest get the quoting
// that CommandLineToArgv undoes.
std::string quote(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
        } else if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
            out += '"';
            slashes = 0;
            continue;
        } else {
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

struct scan_state {
    DWORD pid;
    std::set<HWND> *answered;
};

// Message boxes are #32770 dialogs whose text sits in the static control
// 0xFFFF; only visible ones are read, since a box being built may not have
// its text yet.
BOOL CALLBACK on_window(HWND hwnd, LPARAM param) {
    scan_state *st = (scan_state *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != st->pid || !IsWindowVisible(hwnd)) return TRUE;
    char cls[64] = "";
    GetClassNameA(hwnd, cls, sizeof cls);
    if (strcmp(cls, "#32770") != 0) return TRUE;
    if (st->answered->count(hwnd)) {
        // Still there: the click may have been lost while the box was
        // starting its loop; click again.
        PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(hwnd, IDOK));
        return TRUE;
    }
    wchar_t caption[512] = L"", text[1024] = L"";
    GetWindowTextW(hwnd, caption, 512);
    GetDlgItemTextW(hwnd, 0xFFFF, text, 1024);
    std::string c = utf8(caption);
    say("%s caption=%s text=%s\n", c == "Pellor" ? "MESSAGE" : "DIALOG", escape(c.c_str()).c_str(),
        escape(utf8(text).c_str()).c_str());
    st->answered->insert(hwnd);
    PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(hwnd, IDOK));
    return TRUE;
}

struct planter {
    std::string tmp;   // with trailing backslash
    std::string name;
    volatile LONG stop;
};

// Polls rather than waiting on change notifications: the directory must
// exist before the package's extraction finishes, and a 1 ms poll is well
// inside the time a multi-megabyte extraction takes.
DWORD WINAPI plant(void *param) {
    planter *p = (planter *)param;
    std::wstring pattern = wide(p->tmp + "PELLOR*");
    while (!p->stop) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            FindClose(h);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                std::string path = p->tmp + utf8(fd.cFileName) + "\\" + p->name;
                if (CreateDirectoryW(wide(path).c_str(), NULL))
                    say("PLANTED %s\n", escape(path.c_str()).c_str());
                else
                    say("ERROR plant %lu\n", GetLastError());
                return 0;
            }
        }
        Sleep(1);
    }
    return 0;
}

// A window station made here has no WSF_VISIBLE: only the interactive one
// (WinSta0) is visible. Its desktop is made while the station is this
// process's, which is then given back.
bool make_invisible_desktop(HWINSTA *station, HDESK *desktop, std::wstring *name) {
    wchar_t station_name[64];
    swprintf(station_name, 64, L"PellorHidden%lu", GetCurrentProcessId());
    *station = CreateWindowStationW(station_name, 0, GENERIC_ALL, NULL);
    if (!*station) {
        say("ERROR CreateWindowStation %lu\n", GetLastError());
        return false;
    }
    HWINSTA own = GetProcessWindowStation();
    if (!SetProcessWindowStation(*station)) {
        say("ERROR SetProcessWindowStation %lu\n", GetLastError());
        return false;
    }
    *desktop = CreateDesktopW(L"Default", NULL, NULL, 0, GENERIC_ALL, NULL);
    DWORD error = GetLastError();
    SetProcessWindowStation(own);
    if (!*desktop) {
        say("ERROR CreateDesktop %lu\n", error);
        return false;
    }
    *name = std::wstring(station_name) + L"\\Default";
    USEROBJECTFLAGS flags;
    memset(&flags, 0, sizeof flags);
    if (!GetUserObjectInformationW(*station, UOI_FLAGS, &flags, sizeof flags, NULL)) {
        say("ERROR station-flags %lu\n", GetLastError());
        return false;
    }
    say("STATION %s flags=%lx\n", escape(utf8(name->c_str()).c_str()).c_str(), (unsigned long)flags.dwFlags);
    return true;
}

int usage() {
    fprintf(stderr, "usage: harness [--tmp WINPATH] [--env N=V] [--timeout MS] [--plant-dir NAME]\n"
                    "               [--hold-package] [--replace-package WINPATH] [--invisible-station]\n"
                    "               [--] PACKAGE [ARGS...]\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t **wargv) {
    // One "\n" per line: the host splits on it and must not see "\r".
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int a = 0; a < argc; a++) args.push_back(utf8(wargv[a]));
    std::vector<const char *> argp;
    for (const std::string &a : args) argp.push_back(a.c_str());
    const char *const *argv = argp.data();
    std::string tmp, plant_name;
    std::vector<std::string> envs;
    DWORD timeout = 60000;
    bool hold_package = false, invisible_station = false;
    std::string replacement;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--") { i++; break; }
        else if (a == "--tmp" && has_value) tmp = argv[++i];
        else if (a == "--env" && has_value) envs.push_back(argv[++i]);
        else if (a == "--timeout" && has_value) timeout = strtoul(argv[++i], NULL, 10);
        else if (a == "--plant-dir" && has_value) plant_name = argv[++i];
        else if (a == "--hold-package") hold_package = true;
        else if (a == "--replace-package" && has_value) replacement = argv[++i];
        else if (a == "--invisible-station") invisible_station = true;
        else if (a.compare(0, 2, "--") == 0) return usage();
        else break;
    }
    if (i >= argc) return usage();
    std::string package = argv[i];
    std::string cmdline = quote(package);
    for (i++; i < argc; i++) cmdline += " " + quote(argv[i]);

    if (!tmp.empty()) {
        SetEnvironmentVariableW(L"TMP", wide(tmp).c_str());
        SetEnvironmentVariableW(L"TEMP", wide(tmp).c_str());
        if (tmp.back() != '\\') tmp += '\\';
    }
    for (const std::string &e : envs) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) return usage();
        SetEnvironmentVariableW(wide(e.substr(0, eq)).c_str(), wide(e.substr(eq + 1)).c_str());
    }
    if (!plant_name.empty() && tmp.empty()) return usage();

    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION li;
        memset(&li, 0, sizeof li);
        li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &li, sizeof li);
    }

    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    std::wstring desktop_name;
    HWINSTA station = NULL;
    HDESK desktop = NULL;
    if (invisible_station && !make_invisible_desktop(&station, &desktop, &desktop_name)) return 3;
    if (desktop) si.lpDesktop = &desktop_name[0];
    PROCESS_INFORMATION pi;
    std::wstring wcl = wide(cmdline);
    std::vector<wchar_t> cl(wcl.begin(), wcl.end());
    cl.push_back(0);
    if (!CreateProcessW(wide(package).c_str(), cl.data(), NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si,
                        &pi)) {
        say("ERROR CreateProcess %lu\n", GetLastError());
        return 3;
    }
    if (job) AssignProcessToJobObject(job, pi.hProcess);

    // Write access would be refused while the image is mapped, as on
    // Windows; delete access is not, and still conflicts with an open that
    // shares only reading.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (hold_package) {
        held = CreateFileW(wide(package).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (held == INVALID_HANDLE_VALUE)
            say("ERROR hold-package %lu\n", GetLastError());
        else
            say("HELD\n");
    }

    if (!replacement.empty()) {
        std::wstring started = wide(package + ".started");
        if (!MoveFileW(wide(package).c_str(), started.c_str()))
            say("ERROR replace-package-rename %lu\n", GetLastError());
        else if (!CopyFileW(wide(replacement).c_str(), wide(package).c_str(), TRUE))
            say("ERROR replace-package-copy %lu\n", GetLastError());
        else
            say("REPLACED\n");
    }

    planter pl;
    pl.tmp = tmp;
    pl.name = plant_name;
    pl.stop = 0;
    HANDLE planter_thread = NULL;
    if (!plant_name.empty()) planter_thread = CreateThread(NULL, 0, plant, &pl, 0, NULL);

    // The boxes are windows of the package's desktop: this thread moves
    // there to find them (a thread without windows may; the desktop must
    // belong to the process's station).
    if (desktop && !(SetProcessWindowStation(station) && SetThreadDesktop(desktop)))
        say("ERROR watch-desktop %lu\n", GetLastError());

    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    std::set<HWND> answered;
    scan_state st = {pi.dwProcessId, &answered};
    DWORD start = GetTickCount();
    int rc = 0;
    for (;;) {
        EnumWindows(on_window, (LPARAM)&st);
        if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) {
            DWORD status = 0;
            GetExitCodeProcess(pi.hProcess, &status);
            say("EXIT %lu\n", (unsigned long)status);
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct;
            memset(&acct, 0, sizeof acct);
            if (job && QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &acct, sizeof acct, NULL))
                say("LEFT %lu\n", (unsigned long)acct.ActiveProcesses);
            break;
        }
        if (GetTickCount() - start > timeout) {
            say("TIMEOUT\n");
            TerminateProcess(pi.hProcess, 259);
            rc = 4;
            break;
        }
    }
    if (planter_thread) {
        pl.stop = 1;
        WaitForSingleObject(planter_thread, INFINITE);
    }
    // Whatever setup.exe left running goes now, before the test looks at
    // the disk.
    if (job) {
        TerminateJobObject(job, 1);
        CloseHandle(job);
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    CloseHandle(pi.hProcess);
    return rc;
}
