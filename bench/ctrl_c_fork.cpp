// Whether a process that starts children while Ctrl+Cs arrive can hang under Wine, with the
// starts made on the main thread or on a worker thread while the main thread only waits (the
// launcher's choice, supervise/stop.h).
//
//   ctrl_c_fork.exe host-main MS     starts "main MS" on a console of its own and waits for it
//   ctrl_c_fork.exe host-worker MS   the same with "worker MS"
//
// The inner process counts the console's events in a handler that takes them (TRUE), sends
// Ctrl+C to its console every 2 ms from a thread of its own, and starts itself as a child
// that exits at once, again and again for MS milliseconds; then it prints
// "<mode>: <starts> starts, <events> events". The host prints "HUNG" when it is still running
// 20 seconds after that, and terminates it; a child caught in the hang may stay behind, which
// the caller ends by its process id.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>

namespace {

std::atomic<long> events{0};
std::atomic<long> starts{0};
std::atomic<bool> done{false};
wchar_t child_line[1024];
DWORD run_ms = 10000;

BOOL WINAPI count_event(DWORD) {
    ++events;
    return TRUE;
}

DWORD WINAPI start_children(void*) {
    ULONGLONG end = GetTickCount64() + run_ms;
    while (GetTickCount64() < end) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        wchar_t line[1024];
        std::wcscpy(line, child_line);
        if (CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &child)) {
            WaitForSingleObject(child.hProcess, 10000);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
            ++starts;
        }
    }
    done = true;
    return 0;
}

DWORD WINAPI send_events(void*) {
    while (!done) {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0 /* this console */)) {
            std::printf("event failed %lu\n", GetLastError());
            return 0;
        }
        Sleep(2);
    }
    return 0;
}

int host(const wchar_t* self, const wchar_t* mode) {
    wchar_t line[1024];
    std::swprintf(line, 1024, L"\"%ls\" %ls %lu", self, mode, run_ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION inner{};
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                        &startup, &inner)) {
        return 3;
    }
    if (WaitForSingleObject(inner.hProcess, run_ms + 20000) == WAIT_TIMEOUT) {
        std::printf("HUNG\n");
        TerminateProcess(inner.hProcess, 0xDEAD);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;  // the child: exits at once
    run_ms = std::wcstoul(argv[2], nullptr, 10);
    if (std::wcscmp(argv[1], L"host-main") == 0) return host(argv[0], L"main");
    if (std::wcscmp(argv[1], L"host-worker") == 0) return host(argv[0], L"worker");
    bool worker = std::wcscmp(argv[1], L"worker") == 0;
    std::swprintf(child_line, 1024, L"\"%ls\" child", argv[0]);
    SetConsoleCtrlHandler(count_event, TRUE /* add */);
    CreateThread(nullptr, 0, send_events, nullptr, 0, nullptr);
    if (worker) {
        HANDLE thread = CreateThread(nullptr, 0, start_children, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    } else {
        start_children(nullptr);
    }
    std::printf("%s: %ld starts, %ld events\n", worker ? "worker" : "main", starts.load(),
                events.load());
    return 0;
}
