// A console program that the child-process tests run beside the launcher:
//   sleep <ms> <code>       sleep, then exit with code (a child for the clean-up to wait on)
//   hold <path>             create path without any sharing and keep it open until killed
//   console-events <launcher> <count> <trigger>
//                           start the launcher on this console (same process group), wait
//                           for the trigger, send count Ctrl+C events to the console at once,
//                           and report what became of the launcher and its child:
//                             child <pid> | child none        (the launcher's child at the
//                                                             event, looked for at file= only)
//                             child-exit <hex> <ms after the event>
//                             launcher-exit <hex> <ms after the event>
//                           Triggers: file=<path> (the file exists);
//                           entry=<folder>|<name> (a directory in folder holds an entry name);
//                           delay=<ms> (that long after the launcher's start).
//                           This program ignores the events itself.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/support/children.h"
#include "tests/support/files.h"

namespace {

// Whether a directory directly in folder holds an entry called name.
bool entry_in_subdirectory(const std::wstring& folder, const std::wstring& name) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool seen = false;
    do {
        std::wstring entry = found.cFileName;
        if (entry == L"." || entry == L"..") continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            entry_exists(folder + L"\\" + entry + L"\\" + name)) {
            seen = true;
        }
    } while (!seen && FindNextFileW(search, &found));
    FindClose(search);
    return seen;
}

bool trigger_reached(const std::wstring& trigger, ULONGLONG started) {
    if (trigger.rfind(L"file=", 0) == 0) return entry_exists(trigger.substr(5));
    if (trigger.rfind(L"delay=", 0) == 0)
        return GetTickCount64() - started >= std::wcstoull(trigger.c_str() + 6, nullptr, 10);
    if (trigger.rfind(L"entry=", 0) == 0) {
        std::wstring rest = trigger.substr(6);
        std::size_t bar = rest.find(L'|');
        return entry_in_subdirectory(rest.substr(0, bar), rest.substr(bar + 1));
    }
    return true;
}

BOOL WINAPI keep_running(DWORD) { return TRUE; }

int console_events(const wchar_t* launcher, int count, const std::wstring& trigger) {
    SetConsoleCtrlHandler(keep_running, TRUE /* add */);
    std::wstring line = L"\"" + std::wstring(launcher) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // No creation flags: the launcher shares this console and this process group.
    if (!CreateProcessW(launcher, line.data(), nullptr, nullptr, TRUE /* inherit handles */, 0,
                        nullptr /* this environment */, nullptr /* this directory */, &startup,
                        &info)) {
        std::printf("launch-failed %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(info.hThread);
    ULONGLONG started = GetTickCount64();
    ULONGLONG give_up = started + 60000;
    while (!trigger_reached(trigger, started)) {
        if (WaitForSingleObject(info.hProcess, 2) == WAIT_OBJECT_0 || GetTickCount64() > give_up) {
            std::printf("trigger-missed\n");
            break;
        }
    }
    // Opened before the event, so that its exit code stays readable after it ends. Not
    // looked for at an entry trigger, where the event must follow the trigger at once.
    HANDLE child = nullptr;
    if (trigger.rfind(L"file=", 0) == 0) {
        std::vector<HANDLE> children = open_children_of(
            info.dwProcessId, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE);
        if (!children.empty()) child = children[0];
        for (std::size_t i = 1; i < children.size(); ++i) CloseHandle(children[i]);
    }
    if (child != nullptr) {
        std::printf("child %lu\n", GetProcessId(child));
    } else {
        std::printf("child none\n");
    }
    ULONGLONG event_time = GetTickCount64();
    for (int i = 0; i < count; ++i) {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0 /* this process group */)) {
            std::printf("event-failed %lu\n", GetLastError());
        }
    }
    std::fflush(stdout);
    // Report each process as it ends, in the order they end.
    HANDLE pending[2] = {info.hProcess, child};
    DWORD pending_count = child == nullptr ? 1 : 2;
    while (pending_count > 0) {
        DWORD which = WaitForMultipleObjects(pending_count, pending, FALSE, 60000);
        if (which >= WAIT_OBJECT_0 + pending_count) {
            std::printf("timed-out\n");
            TerminateProcess(info.hProcess, 0xDEAD);
            if (child != nullptr) TerminateProcess(child, 0xDEAD);
            return 1;
        }
        HANDLE ended = pending[which - WAIT_OBJECT_0];
        DWORD code = 0;
        GetExitCodeProcess(ended, &code);
        std::printf("%s %lx %llu\n", ended == info.hProcess ? "launcher-exit" : "child-exit", code,
                    static_cast<unsigned long long>(GetTickCount64() - event_time));
        pending[which - WAIT_OBJECT_0] = pending[--pending_count];
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"sleep" && argc == 4) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return static_cast<int>(std::wcstoul(argv[3], nullptr, 10));
    }
    if (mode == L"hold" && argc == 3) {
        HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0 /* no sharing at all */, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        Sleep(INFINITE);
    }
    if (mode == L"console-events" && argc == 5) {
        return console_events(argv[2], static_cast<int>(std::wcstol(argv[3], nullptr, 10)),
                              argv[4]);
    }
    std::fprintf(stderr, "child_helper: unknown mode\n");
    return 2;
}
