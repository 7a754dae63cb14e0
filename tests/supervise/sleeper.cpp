/*
 * Builds a command line for child_helper.exe, whose first word picks sleeping or holding a file,
 * and creates the process suspended, so none of its code runs until the caller resumes the thread
 * in the returned info.
 */
#include "tests/supervise/sleeper.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

PROCESS_INFORMATION start_suspended(const std::wstring& arguments) {
    std::wstring program = build_artifact(L"bin/child_helper.exe");
    std::wstring line = quote_for_command_line(program) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!create_process(program.c_str(), line.data(), FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info)) {
        ADD_FAILURE() << "cannot start child_helper.exe: " << GetLastError();
        // ADD_FAILURE records the failure but lets the test go on, so callers must check for null
        // handles before using them.
        return PROCESS_INFORMATION{};
    }
    return info;
}

}  // namespace

PROCESS_INFORMATION start_suspended_sleeper(unsigned ms, unsigned code) {
    return start_suspended(L"sleep " + std::to_wstring(ms) + L" " + std::to_wstring(code));
}

PROCESS_INFORMATION start_suspended_holder(const std::wstring& path) {
    return start_suspended(L"hold " + quote_for_command_line(path));
}
