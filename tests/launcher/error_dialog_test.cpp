// Fatal reports in a message box (--error-dialog), end to end: the probe packed at test time by
// the Windows packer with a folder spec that the run refuses (patched in after packing), so that
// the parent's first step ends the run with a report. Started without standard streams, as
// from the desktop, the report appears in a box, which the test finds among the process's
// windows, reads and closes; the exit code is the one without the box.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"

namespace {

std::wstring windows_packer() { return build_artifact(L"../bin/torvel-pack.exe"); }
std::wstring probe_library() { return build_artifact(L"fixtures/probe.dll"); }

const std::wstring packed_spec = L"{PROGRAM_DIR}\\chosen";
const std::wstring refused_spec = L"{PROGRAM_DIR}\\..\\sen";  // the same length
const std::string report = "Error, couldn't runtime expand spec '{PROGRAM_DIR}\\..\\sen'.";

bool is_abnormal_status(std::uint32_t status) {
    return status == 0xC0000409 /* fail-fast */ || status == 3;
}

// A message box of a process: its title and its text (the static control that has one).
struct found_box {
    HWND window = nullptr;
    std::wstring title, text;
};

struct box_search {
    DWORD process_id;
    found_box box;
};

BOOL CALLBACK find_text(HWND child, LPARAM context) {
    wchar_t class_name[64] = {}, text[1024] = {};
    GetClassNameW(child, class_name, 64);
    GetWindowTextW(child, text, 1024);
    auto* box = reinterpret_cast<found_box*>(context);
    if (_wcsicmp(class_name, L"Static") == 0 && text[0] != L'\0') box->text = text;
    return TRUE;
}

BOOL CALLBACK find_box(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<box_search*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t class_name[64] = {};
    GetClassNameW(window, class_name, 64);
    if (owner != search->process_id || std::wstring(class_name) != L"#32770") return TRUE;
    wchar_t title[MAX_PATH] = {};
    GetWindowTextW(window, title, MAX_PATH);
    search->box.window = window;
    search->box.title = title;
    EnumChildWindows(window, find_text, reinterpret_cast<LPARAM>(&search->box));
    return FALSE;
}

// Waits for the process's message box until the process ends or 30 s have passed.
found_box wait_for_box(const started_process& run) {
    for (int i = 0; i < 300; ++i) {
        box_search search{run.id, {}};
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.box.window != nullptr && !search.box.text.empty()) return search.box;
        if (WaitForSingleObject(run.process, 100) == WAIT_OBJECT_0) break;
    }
    return {};
}

class ErrorDialog : public testing::Test {
  protected:
    void SetUp() override {
        app_ = make_fresh_directory(L"dialog_app");
        temp_ = make_fresh_directory(L"dialog_temp");
        exe_ = app_ + L"\\App.exe";
    }
    void TearDown() override {
        remove_tree(app_);
        remove_tree(temp_);
    }
    // The probe packed with options and the refused spec patched in.
    void pack_failing(const std::vector<std::wstring>& options) {
        std::vector<std::wstring> arguments = {
            windows_packer(), L"--quiet",      L"-o",           exe_,
            L"--main",        probe_library(), L"--unpack-dir", packed_spec};
        arguments.insert(arguments.end(), options.begin(), options.end());
        process_options in_app;
        in_app.current_directory = app_;
        process_result packed = run_process(windows_packer(), arguments, in_app);
        ASSERT_EQ(packed.exit_code, 0u) << packed.err;
        std::string bytes = read_file_bytes(exe_);
        std::string from(reinterpret_cast<const char*>(packed_spec.data()), packed_spec.size() * 2);
        std::size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, from.size(), reinterpret_cast<const char*>(refused_spec.data()),
                      refused_spec.size() * 2);
        write_file_bytes(exe_, bytes);
    }
    process_options options() {
        process_options run = isolated_run(temp_, L"");
        run.current_directory = app_;
        return run;
    }
    std::wstring app_, temp_, exe_;
};

TEST_F(ErrorDialog, WithoutStreamsTheReportAppearsInABoxAndTheCodeStays) {
    pack_failing({L"--error-dialog"});
    process_options desktop = options();
    desktop.no_streams = true;
    started_process run = start_process(exe_, {exe_}, desktop);
    ASSERT_NE(run.process, nullptr);
    found_box box = wait_for_box(run);
    EXPECT_EQ(narrow(box.title), "App.exe");
    EXPECT_EQ(narrow(box.text), report);
    // The box holds the run until the user closes it.
    EXPECT_EQ(WaitForSingleObject(run.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    if (box.window != nullptr) PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(is_abnormal_status(finish_process(run, 30000)));
}

TEST_F(ErrorDialog, NoBoxWithoutTheOptionOrWithAStream) {
    {
        SCOPED_TRACE("packed without --error-dialog, started without streams");
        pack_failing({});
        process_options desktop = options();
        desktop.no_streams = true;
        started_process run = start_process(exe_, {exe_}, desktop);
        ASSERT_NE(run.process, nullptr);
        EXPECT_EQ(wait_for_box(run).window, nullptr);
        EXPECT_TRUE(is_abnormal_status(finish_process(run, 30000)));
        DeleteFileW(exe_.c_str());
    }
    {
        SCOPED_TRACE("packed with --error-dialog, standard error captured");
        pack_failing({L"--error-dialog"});
        process_options captured = options();
        captured.timeout_ms = 30000;
        process_result ran = run_process(exe_, {exe_}, captured);
        EXPECT_FALSE(ran.timed_out) << "a box waited for a user";
        EXPECT_TRUE(is_abnormal_status(ran.exit_code)) << std::hex << ran.exit_code;
        EXPECT_EQ(ran.err, report + "\r\n");
    }
}

}  // namespace
