// Progress while unpacking (--progress), end to end: executables packed from the progress
// application (tests/fixtures/progress_app.cpp) over a bulk of files that takes well over half
// a second to unpack, or alone. The test finds the window through the system (EnumWindows: its
// class, its process, its title) while the run goes on; the application reports whether the
// window still exists when run_code starts. Under a real display (progress_test.sh runs this
// program under Xvfb with Wine's X11 driver and sets TORVEL_TEST_REAL_DISPLAY), a screenshot of
// the window's place on the screen shows the splash picture and the bar.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/attached_data_format.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

struct found_window {
    HWND window = nullptr;
    std::wstring title;
    RECT place{};
};

struct window_search {
    DWORD owner;
    found_window found;
};

BOOL CALLBACK find_progress_window(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<window_search*>(context);
    wchar_t class_name[64] = {}, title[256] = {};
    GetClassNameW(window, class_name, 64);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->owner || std::wstring(class_name) != progress_window_class) return TRUE;
    GetWindowTextW(window, title, 256);
    search->found.window = window;
    search->found.title = title;
    GetWindowRect(window, &search->found.place);
    return FALSE;
}

found_window progress_window_of(DWORD process_id) {
    window_search search{process_id, {}};
    EnumWindows(find_progress_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Looks for the run's progress window every 20 ms until it is found, the process ends, or
// `until` exists (when given).
found_window watch_for_window(const started_process& run, const std::wstring& until = L"") {
    for (int i = 0; i < 3000; ++i) {
        found_window found = progress_window_of(run.id);
        if (found.window != nullptr) return found;
        if (!until.empty() && file_exists(until)) break;
        if (WaitForSingleObject(run.process, 20) == WAIT_OBJECT_0) break;
    }
    return {};
}

bool real_display() { return GetEnvironmentVariableW(L"TORVEL_TEST_REAL_DISPLAY", nullptr, 0) > 0; }

// The screen's pixels in `place`, as 0x00RRGGBB, rows top-down. With
// TORVEL_PROGRESS_SCREENSHOTS naming a folder, also kept there as <name>.bmp (for the README).
std::vector<std::uint32_t> screenshot(const RECT& place, const wchar_t* name) {
    const int width = place.right - place.left, height = place.bottom - place.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, place.left, place.top, SRCCOPY);
    std::vector<std::uint32_t> pixels(static_cast<std::uint32_t*>(bits),
                                      static_cast<std::uint32_t*>(bits) + width * height);
    wchar_t keep[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"TORVEL_PROGRESS_SCREENSHOTS", keep, MAX_PATH) > 0) {
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size() * 4);
        std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
        bytes.append(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
        bytes.append(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 4);
        write_file_bytes(std::wstring(keep) + L"\\" + name + L".bmp", bytes);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    for (auto& p : pixels) p &= 0x00FFFFFF;
    return pixels;
}

// 0x00RRGGBB of a COLORREF (0x00BBGGRR).
std::uint32_t rgb_of(std::uint32_t colour) {
    return (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

// The pixels near rgb, counted from the first_pixel'th on (whole rows below the picture or the
// icon and name, where only the bar has colours).
int count_near(const std::vector<std::uint32_t>& pixels, std::uint32_t rgb,
               std::size_t first_pixel = 0) {
    int n = 0;
    for (std::size_t i = first_pixel; i < pixels.size(); ++i) {
        const std::uint32_t p = pixels[i];
        int dr = static_cast<int>(p >> 16 & 0xFF) - static_cast<int>(rgb >> 16 & 0xFF);
        int dg = static_cast<int>(p >> 8 & 0xFF) - static_cast<int>(rgb >> 8 & 0xFF);
        int db = static_cast<int>(p & 0xFF) - static_cast<int>(rgb & 0xFF);
        if (dr * dr + dg * dg + db * db < 3 * 12 * 12) ++n;
    }
    return n;
}

class Progress : public testing::Test {
  protected:
    void SetUp() override { folder_ = make_fresh_directory(L"progress"); }
    void TearDown() override { remove_tree(folder_); }

    std::wstring fixture(const wchar_t* name) {
        return build_artifact(std::wstring(L"fixtures/") + name);
    }
    std::wstring report_path() { return folder_ + L"\\report.txt"; }
    std::string report() {
        return file_exists(report_path()) ? read_file_bytes(report_path()) : "";
    }

    std::wstring folder_;
};

// A run that unpacks for long shows its window, titled with the product name, until run_code:
// the application no longer sees it.
TEST_F(Progress, LongUnpackingShowsTheWindowUntilRunCode) {
    process_options options;
    options.no_streams = true;
    started_process run = start_process(fixture(L"progress_large.exe"),
                                        {fixture(L"progress_large.exe"), report_path()}, options);
    ASSERT_NE(run.process, nullptr);
    found_window seen = watch_for_window(run);
    // Below the icon and the name: the bar, partly done. Looked for every 50 ms while the window
    // is up: on a quiet machine the unpacking ends well within a second of the window's start.
    bool partial_bar = false;
    std::size_t shots = 0;
    if (real_display() && seen.window != nullptr) {
        const std::size_t width = static_cast<std::size_t>(seen.place.right - seen.place.left);
        const std::size_t below_name = width * 55;
        for (; shots < 100 && !partial_bar && progress_window_of(run.id).window != nullptr;
             ++shots) {
            Sleep(50);  // painted
            const std::vector<std::uint32_t> pixels = screenshot(seen.place, L"plain");
            partial_bar = count_near(pixels, rgb_of(progress_bar_done_colour), below_name) > 0 &&
                          count_near(pixels, rgb_of(progress_bar_rest_colour), below_name) > 0;
        }
    }
    EXPECT_EQ(finish_process(run), 0u);
    ASSERT_NE(seen.window, nullptr) << "no progress window while 330 MiB were unpacked";
    if (real_display()) {
        EXPECT_TRUE(partial_bar) << "no partly done bar on the screen in " << shots << " shots";
    }
    EXPECT_EQ(seen.title, L"Torvel Progress Test");
    EXPECT_EQ(report(), "window_at_run_code=0\n");
}

// A quick start shows nothing, and loads no user32 for it.
TEST_F(Progress, QuickStartShowsNone) {
    process_options options;
    options.no_streams = true;
    started_process run = start_process(fixture(L"progress_small.exe"),
                                        {fixture(L"progress_small.exe"), report_path()}, options);
    ASSERT_NE(run.process, nullptr);
    found_window seen = watch_for_window(run);
    EXPECT_EQ(finish_process(run), 0u);
    EXPECT_EQ(seen.window, nullptr);
    EXPECT_EQ(report(), "window_at_run_code=0\n");
}

// With --progress-closed-by-app the window stays past run_code (here with the splash picture
// and the bar full below it) until the application signals TORVEL_PROGRESS_EVENT; then it goes.
// Without a title from version information, it is the executable's name.
TEST_F(Progress, TheApplicationClosesItsWindowItself) {
    const std::wstring go = folder_ + L"\\go";
    process_options options;
    options.no_streams = true;
    const std::wstring exe = fixture(L"progress_closed_by_app.exe");
    started_process run = start_process(exe, {exe, report_path(), L"close-self", go}, options);
    ASSERT_NE(run.process, nullptr);
    found_window seen = watch_for_window(run);
    // run_code has started: the report's first line is there.
    for (int i = 0; i < 600 && report().empty(); ++i) Sleep(50);
    found_window at_run_code = progress_window_of(run.id);
    if (real_display() && at_run_code.window != nullptr) {
        Sleep(300);  // painted
        const std::vector<std::uint32_t> pixels = screenshot(at_run_code.place, L"splash");
        const std::size_t width =
            static_cast<std::size_t>(at_run_code.place.right - at_run_code.place.left);
        const std::size_t below_picture = width * 121;  // the test picture is 120 rows high
        EXPECT_GT(count_near(pixels, rgb_of(progress_bar_done_colour), below_picture), 300 * 10)
            << "no full bar on the screen";
        EXPECT_GT(count_near(pixels, 0xC82828 /* the picture's band */), 300 * 30)
            << "no splash picture on the screen";
    }
    write_file_bytes(go, "");
    EXPECT_EQ(finish_process(run), 0u);
    ASSERT_NE(seen.window, nullptr);
    EXPECT_EQ(seen.title, L"progress_closed_by_app");
    EXPECT_NE(at_run_code.window, nullptr) << "closed before the application asked";
    EXPECT_EQ(report(), "window_at_run_code=1\nwindow_after_own_close=0\n");
}

// A cached executable shows the window at its first start, in its own process, and none on a
// warm start.
TEST_F(Progress, CachedFirstStartOnly) {
    const std::wstring exe = folder_ + L"\\progress_cached.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"progress_cached.exe").c_str(), exe.c_str(), TRUE));
    process_options options;
    options.no_streams = true;
    for (bool first : {true, false}) {
        DeleteFileW(report_path().c_str());
        started_process run = start_process(exe, {exe, report_path()}, options);
        ASSERT_NE(run.process, nullptr);
        found_window seen = watch_for_window(run);
        EXPECT_EQ(finish_process(run), 0u);
        EXPECT_EQ(seen.window != nullptr, first) << (first ? "first start" : "warm start");
        EXPECT_EQ(report(), "window_at_run_code=0\n");
    }
}

// A console executable writes one line on its console while it unpacks, and erases it before
// run_code: the application finds its console's row empty.
TEST_F(Progress, ConsoleLineErasedBeforeRunCode) {
    // The run shares a console of this program's own, which this program reads meanwhile (its
    // own streams are files, scripts/wine-run, and are put back after). Started on a new console
    // of its own instead, the run got none under Wine (CONOUT$ could not be opened).
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    const std::wstring exe = fixture(L"progress_console.exe");
    started_process run = start_process(exe, {exe, report_path(), L"console"}, {});
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string line_seen;
    for (int i = 0; run.process != nullptr && i < 3000 && line_seen.empty(); ++i) {
        wchar_t text[256] = {};
        DWORD read = 0;
        if (ReadConsoleOutputCharacterW(console, text, 255, COORD{0, 0}, &read)) {
            std::string row = narrow(std::wstring(text, read));
            if (row.find("unpacking") != std::string::npos) line_seen = row;
        }
        if (WaitForSingleObject(run.process, 20) == WAIT_OBJECT_0) break;
    }
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    const std::uint32_t status = run.process != nullptr ? finish_process(run) : 0xFFFFFFFF;
    FreeConsole();
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(line_seen.rfind("progress_console: unpacking ", 0), 0u) << line_seen;
    EXPECT_EQ(report(), "window_at_run_code=0\nconsole_row=\n");
}

}  // namespace
