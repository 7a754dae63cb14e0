// The directory cache seen from outside: a directory that the unpacking parent made
// and remembered is removed while the parent is stopped between two records; the
// parent doesn't make it again, so the later record's open fails.
//
// The parent is stopped by suspending its main thread as soon as the first record
// (d\x.txt) is on disk; the fixture puts a thousand empty files between that record
// and d\y.txt, so there is ample time. A run that still comes too late (d\y.txt already
// written) is thrown away and repeated.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/payload/payload_runs.h"
#include "tests/support/files.h"

namespace {

std::wstring environment_with_temp(const std::wstring& temp) {
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        if (_wcsnicmp(p, L"TEMP=", 5) == 0 || _wcsnicmp(p, L"TMP=", 4) == 0 ||
            _wcsnicmp(p, L"TORVEL_", 7) == 0) {
            continue;
        }
        block += entry;
        block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
    for (const wchar_t* name : {L"TEMP=", L"TMP="}) {
        block += name + temp;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// The one "onefile_" directory in temp, or empty.
std::wstring find_target(const std::wstring& temp) {
    for (const auto& [name, is_directory] : list_directory(temp)) {
        if (is_directory && name.rfind(L"onefile_", 0) == 0) return temp + L"\\" + name;
    }
    return L"";
}

void stop(HANDLE thread) {
    SuspendThread(thread);
    // The suspension takes effect asynchronously; reading the context waits for it.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(thread, &context);
}

enum class attempt_result { done, too_late };

struct cache_run {
    DWORD exit_code = 0;
    std::string err;
    std::wstring target;
};

attempt_result run_and_remove_directory(cache_run* run) {
    std::wstring temp = scratch_directory(L"cache_temp");
    std::wstring cwd = scratch_directory(L"cache_cwd");
    std::wstring streams = scratch_directory(L"cache_streams");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE err = CreateFileW((streams + L"\\err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inheritable, CREATE_ALWAYS, 0, nullptr);
    HANDLE out = CreateFileW((streams + L"\\out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inheritable, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring program = build_artifact(L"tests/payload/cache_removed_directory.exe");
    std::wstring line = L"\"" + program + L"\"";
    std::wstring environment = environment_with_temp(temp);
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                  TRUE /* inherit */, CREATE_UNICODE_ENVIRONMENT,
                                  environment.data(), cwd.c_str(), &startup, &info);
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_TRUE(started);
    if (!started) return attempt_result::done;

    attempt_result result = attempt_result::done;
    std::wstring target, first, later;
    DWORD deadline = GetTickCount() + 30000;
    while (GetTickCount() < deadline) {
        if (target.empty()) target = find_target(temp);
        if (!target.empty() && file_exists(target + L"\\d\\x.txt")) break;
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) break;
    }
    first = target + L"\\d\\x.txt";
    later = target + L"\\d\\y.txt";
    stop(info.hThread);
    if (target.empty() || file_exists(later) ||
        WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) {
        result = attempt_result::too_late;
    } else {
        // d\x.txt may still be open in the parent (its sharing forbids deleting): let it
        // run a little until the file is closed.
        for (int tries = 0; tries < 10000; ++tries) {
            if (DeleteFileW(first.c_str()) || !file_exists(first)) break;
            ResumeThread(info.hThread);
            Sleep(0);
            stop(info.hThread);
        }
        if (file_exists(later) || file_exists(first) ||
            !RemoveDirectoryW((target + L"\\d").c_str())) {
            result = attempt_result::too_late;
        }
    }
    if (result == attempt_result::too_late) {
        TerminateProcess(info.hProcess, 1);
    } else {
        ResumeThread(info.hThread);
    }
    if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the parent didn't end";
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    GetExitCodeProcess(info.hProcess, &run->exit_code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    run->err = read_file_bytes(streams + L"\\err.txt");
    run->target = target;
    return result;
}

}  // namespace

TEST(DirectoryCache, DirectoryRemovedBehindItsBackIsNotMadeAgain) {
    cache_run run;
    int attempts = 0;
    while (run_and_remove_directory(&run) == attempt_result::too_late) {
        ASSERT_LT(++attempts, 5) << "the parent was never stopped between the two records";
    }
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.err, open_failure(run.target + L"\\d\\y.txt"));
    EXPECT_FALSE(directory_exists(run.target + L"\\d"));
    // The records in between were written: the unpacking went on past the removal.
    EXPECT_TRUE(file_exists(run.target + L"\\s\\0999"));
}
