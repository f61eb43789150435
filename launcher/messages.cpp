// messages.cpp - the stub's only way to stop: one message box, status 0 (or
// STOP_EXIT_CODE in a package that passes its program's exit code on).
// Where nobody would see the box, the message goes to the event log.
#include "pellor.h"

namespace {

// Whether a message box would be seen: the process's window station must
// be the visible one, outside the services' session (settings.h).
bool boxes_seen() {
    USEROBJECTFLAGS station = {};
    DWORD needed = 0, session = 1;
    HWINSTA own = GetProcessWindowStation();
    bool known = own && GetUserObjectInformationW(own, UOI_FLAGS, &station, sizeof station, &needed);
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 1;
    return MessageBoxesSeen(Settings.flags, known, station.dwFlags, session, LOBYTE(LOWORD(GetVersion())));
}

[[noreturn]] void show_and_exit(const char *text) {
    // The formatter keeps a message within MESSAGE_BUFFER units and
    // well-formed, so it always converts.
    WCHAR wide[MESSAGE_BUFFER];
    ToWide(text, wide, MESSAGE_BUFFER);
    if (boxes_seen()) {
        MessageBoxW(NULL, wide, L"Pellor", 0);
    } else {
        // A box nobody sees would wait forever. The source needs no
        // registration: the viewer then shows the text as the event's
        // only string.
        if (HANDLE log = RegisterEventSourceW(NULL, L"Pellor")) {
            const WCHAR *strings[1] = {wide};
            ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, NULL, 1, 0, strings, NULL);
            DeregisterEventSource(log);
        }
    }
    ExitProcess((Settings.flags & SETTING_EXIT_CODE) ? (UINT)STOP_EXIT_CODE : 0u);
}

} // namespace

void FatalMessage(const char *format, ...) {
    char text[UTF8_BYTES(MESSAGE_BUFFER)];
    va_list args;
    va_start(args, format);
    FormatTextV(text, MESSAGE_BUFFER, format, args);
    va_end(args);
    show_and_exit(text);
}

void InternalError(const char *where, int value) {
    // Read first: formatting must not get the chance to change it.
    unsigned code = (unsigned)GetLastError();
    char text[UTF8_BYTES(MESSAGE_BUFFER)];
    FormatText(text, MESSAGE_BUFFER, "Internal Error for %s %d(%x)", where, value, code);
    show_and_exit(text);
}
