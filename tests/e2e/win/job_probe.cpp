// job_probe.exe - what the system's job objects do for a launcher that
// waits for every process its program starts: a job with a completion
// port, a child started suspended and put in the job, which starts a
// grandchild and ends at once; the grandchild lives on for a while.
//
//   job_probe [MS]       the parent (MS: the grandchild's life, 1500 ms)
//   job_probe --child MS          starts the grandchild, ends at once
//   job_probe --grandchild MS     sleeps MS, ends
//
// The parent's lines on stdout, times in ms since the child started:
//   INJOB <0|1>                     whether the parent itself was in a job
//   PORT ok | PORT error=<code>     associating the completion port
//   ASSIGN ok | ASSIGN error=<code> the suspended child put in the job
//   MSG <name> pid=<n> t=<ms>       one message from the port
//   CHILD-ENDED t=<ms>              the child's handle signalled
//   ACTIVE <n>                      the job's active processes after the
//                                   last process ended, as the system counts
//   ZERO t=<ms> | NOZERO            no process left in the job, or no
//                                   such message within 20 s
// Exit status 0, or 2 when a call the probe needs failed outright.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

const char *message_name(DWORD id) {
    switch (id) {
    case JOB_OBJECT_MSG_END_OF_JOB_TIME: return "END_OF_JOB_TIME";
    case JOB_OBJECT_MSG_END_OF_PROCESS_TIME: return "END_OF_PROCESS_TIME";
    case JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT: return "ACTIVE_PROCESS_LIMIT";
    case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO: return "ACTIVE_PROCESS_ZERO";
    case JOB_OBJECT_MSG_NEW_PROCESS: return "NEW_PROCESS";
    case JOB_OBJECT_MSG_EXIT_PROCESS: return "EXIT_PROCESS";
    case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS: return "ABNORMAL_EXIT_PROCESS";
    case JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT: return "PROCESS_MEMORY_LIMIT";
    case JOB_OBJECT_MSG_JOB_MEMORY_LIMIT: return "JOB_MEMORY_LIMIT";
    default: return "OTHER";
    }
}

bool start(const wchar_t *mode, const wchar_t *ms, DWORD flags, PROCESS_INFORMATION *pi) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    wchar_t cmd[MAX_PATH + 64];
    swprintf(cmd, sizeof cmd / sizeof *cmd, L"\"%ls\" %ls %ls", self, mode, ms);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    return CreateProcessW(self, cmd, NULL, NULL, FALSE, flags, NULL, NULL, &si, pi) != 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc == 3 && wcscmp(argv[1], L"--grandchild") == 0) {
        Sleep((DWORD)wcstoul(argv[2], NULL, 10));
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"--child") == 0) {
        PROCESS_INFORMATION pi;
        if (!start(L"--grandchild", argv[2], 0, &pi)) return 3;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
    }
    const wchar_t *ms = argc > 1 ? argv[1] : L"1500";

    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), NULL, &in_job);
    printf("INJOB %d\n", in_job ? 1 : 0);

    HANDLE job = CreateJobObjectW(NULL, NULL);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    if (!job || !port) {
        printf("ERROR job-or-port %lu\n", GetLastError());
        return 2;
    }
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {};
    link.CompletionKey = job;
    link.CompletionPort = port;
    if (SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof link))
        printf("PORT ok\n");
    else
        printf("PORT error=%lu\n", GetLastError());

    PROCESS_INFORMATION pi;
    if (!start(L"--child", ms, CREATE_SUSPENDED, &pi)) {
        printf("ERROR CreateProcess %lu\n", GetLastError());
        return 2;
    }
    if (AssignProcessToJobObject(job, pi.hProcess))
        printf("ASSIGN ok\n");
    else
        printf("ASSIGN error=%lu\n", GetLastError());
    DWORD t0 = GetTickCount();
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    fflush(stdout);

    bool child_seen = false, zero = false;
    while (!zero && GetTickCount() - t0 < 20000) {
        if (!child_seen && WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
            printf("CHILD-ENDED t=%lu\n", GetTickCount() - t0);
            child_seen = true;
        }
        DWORD id = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *data = NULL;
        if (!GetQueuedCompletionStatus(port, &id, &key, &data, 50)) continue;
        if (key != (ULONG_PTR)job) continue;
        printf("MSG %s pid=%lu t=%lu\n", message_name(id), (unsigned long)(ULONG_PTR)data, GetTickCount() - t0);
        if (id == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
            zero = true;
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct = {};
            if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &acct, sizeof acct, NULL))
                printf("ACTIVE %lu\n", acct.ActiveProcesses);
            printf("ZERO t=%lu\n", GetTickCount() - t0);
        }
        fflush(stdout);
    }
    if (!zero) printf("NOZERO\n");
    CloseHandle(pi.hProcess);
    CloseHandle(port);
    CloseHandle(job);
    return 0;
}
