#include "tests/supervise/sleeper.h"

#include <gtest/gtest.h>

#include <string>

#include "supervise/cleanup.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

HANDLE start_sleeper(unsigned ms, unsigned code) {
    std::wstring program = build_artifact(L"bin/child_helper.exe");
    std::wstring line = quote_for_command_line(program) + L" sleep " + std::to_wstring(ms) + L" " +
                        std::to_wstring(code);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!create_process(program.c_str(), line.data(), FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        ADD_FAILURE() << "cannot start child_helper.exe: " << GetLastError();
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

DWORD WINAPI stop_on_this_thread(void*) { stop_run(); }
