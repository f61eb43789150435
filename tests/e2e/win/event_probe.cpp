// event_probe.exe - writes one error event to the event log, as a package
// that may show no message box reports why it stopped:
//
//   event_probe TEXT...     RegisterEventSourceW(NULL, L"Pellor"), then
//                           ReportEventW(EVENTLOG_ERROR_TYPE) with one
//                           string per argument
//
// Exit status 0, 2 when the source was refused, 3 when the report was.
// Under Wine the strings come out on the err:eventlog debug channel, on
// the process's standard error (the host test reads them there).
#include <windows.h>

#include <vector>

int wmain(int argc, wchar_t **argv) {
    HANDLE source = RegisterEventSourceW(NULL, L"Pellor");
    if (!source) return 2;
    std::vector<const wchar_t *> strings(argv + 1, argv + argc);
    BOOL ok = ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, NULL, (WORD)strings.size(), 0,
                           strings.empty() ? NULL : strings.data(), NULL);
    DeregisterEventSource(source);
    return ok ? 0 : 3;
}
