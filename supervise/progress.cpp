#include "supervise/progress.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/bounded.h"
#include "base/run_state.h"
#include "base/system_library.h"
#include "paths/environment.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "supervise/session_end.h"
#include "supervise/progress_window.h"

namespace {

// ---- Written by the main thread before the progress thread starts ----

constexpr std::size_t event_name_capacity = 64;
// The longest the main thread waits for the progress thread to settle its window or to end:
// a system that hangs in making a window lets the run go on.
constexpr DWORD progress_thread_wait_ms = 5000;
wchar_t close_event_name[event_name_capacity];
wchar_t closed_event_name[event_name_capacity];
HANDLE close_event = nullptr;     // the window closes (manual reset)
HANDLE closed_event = nullptr;    // the window is gone, or never came (manual reset)
HANDLE unpacked_event = nullptr;  // every record is written (manual reset)
HANDLE progress_thread = nullptr;
HANDLE window_settled = nullptr;  // the window exists, or its thread gave up (manual reset)
// Where the making of the window stands. The progress thread moves it from waiting to making
// when its delay is over; the end of unpacking and the end of the process move it from waiting
// to settled, so that no window is begun after them: the window's thread empties the standard
// handles while it makes the window (make_window_without_standard_handles), and the main
// thread reads them after unpacking (remember_standard_handles, for a cached program's start).
enum class window_state { waiting, making, settled };
std::atomic<window_state> window_progress{window_state::waiting};
bool console_line = false;  // a console executable: the line on standard error, no window
std::uint64_t total_bytes = 0;
std::uint64_t total_files = 0;  // 0: an executable from a packer that did not write it
// The splash picture as the packer wrote it, inside the executable's own resources.
std::uint32_t splash_format = splash_format_none;
std::uint32_t splash_width = 0, splash_height = 0;
const unsigned char* splash_file = nullptr;
DWORD splash_file_bytes = 0;

// ---- The progress thread's own ----

wchar_t app_name[256];
wchar_t module_path[path_capacity];

std::uint32_t read_le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The progress resource (payload/attached_data_format.h), checked field by field against its
// size. False when it is missing or breaks a rule: the run then shows no progress.
bool read_progress_resource() {
    HRSRC found =
        FindResourceW(nullptr /* this executable */, MAKEINTRESOURCEW(progress_resource_name),
                      MAKEINTRESOURCEW(progress_resource_type));
    if (found == nullptr) return false;
    DWORD size = SizeofResource(nullptr, found);
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* bytes = static_cast<const unsigned char*>(loaded ? LockResource(loaded) : nullptr);
    if (bytes == nullptr || size < progress_resource_header_bytes ||
        std::memcmp(bytes, progress_resource_tag, sizeof progress_resource_tag) != 0) {
        return false;
    }
    total_bytes = std::uint64_t{read_le32(bytes + 8)} | std::uint64_t{read_le32(bytes + 12)} << 32;
    std::uint32_t format = read_le32(bytes + 16);
    std::uint32_t width = read_le32(bytes + 20);
    std::uint32_t height = read_le32(bytes + 24);
    total_files = read_le32(bytes + 28);
    bool picture = (format == splash_format_png || format == splash_format_bmp) && width >= 1 &&
                   width <= splash_max_width && height >= 1 && height <= splash_max_height &&
                   size > progress_resource_header_bytes;
    if (picture) {
        splash_format = format;
        splash_width = width;
        splash_height = height;
        splash_file = bytes + progress_resource_header_bytes;
        splash_file_bytes = size - progress_resource_header_bytes;
    }
    return true;
}

// The executable's subsystem, from its own headers.
bool own_image_is_console() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

int permille_done() {
    if (WaitForSingleObject(unpacked_event, 0) == WAIT_OBJECT_0) return 1000;
    return progress_permille(unpacked_bytes.load(std::memory_order_relaxed), total_bytes,
                             unpacked_files.load(std::memory_order_relaxed), total_files);
}

// The application's name: the version information's ProductName (its first translation, else
// U.S. English in Unicode), else the executable's file name without ".exe", in app_name, which
// it returns. version.dll is loaded only here.
const wchar_t* find_app_name() {
    app_name[0] = L'\0';
    DWORD n = GetModuleFileNameW(nullptr, module_path, path_capacity);
    if (n == 0 || n >= path_capacity) {
        copy_bounded(app_name, L"Starting", 256);
        return app_name;
    }
    using size_fn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using info_fn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using query_fn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    HMODULE version = load_system_library(L"version.dll");
    auto info_size = version ? look_up<size_fn>(version, "GetFileVersionInfoSizeW") : nullptr;
    auto info = version ? look_up<info_fn>(version, "GetFileVersionInfoW") : nullptr;
    auto query = version ? look_up<query_fn>(version, "VerQueryValueW") : nullptr;
    DWORD handle = 0;
    DWORD size = info_size != nullptr && info != nullptr && query != nullptr
                     ? info_size(module_path, &handle)
                     : 0;
    void* data =
        size > 0 ? VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) : nullptr;
    if (data != nullptr && info(module_path, 0, size, data)) {
        wchar_t key[64] = L"\\StringFileInfo\\040904b0\\ProductName";
        WORD* translation = nullptr;
        UINT length = 0;
        if (query(data, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                  &length) &&
            length >= 4) {
            std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductName", translation[0],
                          translation[1]);
        }
        wchar_t* value = nullptr;
        if (query(data, key, reinterpret_cast<void**>(&value), &length) && length > 1 &&
            value != nullptr) {
            copy_bounded(app_name, value, 256);
        }
    }
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
    if (app_name[0] != L'\0') return app_name;
    const wchar_t* name = module_path;
    for (const wchar_t* c = module_path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') name = c + 1;
    }
    copy_bounded(app_name, name, 256);
    std::size_t length = std::wcslen(app_name);
    if (length > 4 &&
        CompareStringOrdinal(app_name + length - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
        app_name[length - 4] = L'\0';
    return app_name;
}

// ---- The console line ----

HANDLE error_stream = nullptr;
wchar_t line_text[320];
int line_length = 0;

void write_console(const wchar_t* text, int length) {
    DWORD written = 0;
    // Its result is not examined: a line that can't be written is a line the user does not see.
    WriteConsoleW(error_stream, text, static_cast<DWORD>(length), &written, nullptr);
}

void draw_console_line(int permille) {
    int length = std::swprintf(
        line_text, 320, L"\r%ls: unpacking %d%% (%lu of %lu MiB)", app_name, permille / 10,
        static_cast<unsigned long>(unpacked_bytes.load(std::memory_order_relaxed) >> 20),
        static_cast<unsigned long>(total_bytes >> 20));
    if (length <= 0) return;
    // A shorter line than the last leaves nothing of it behind.
    int shown = length;
    while (shown < line_length && shown < 319) line_text[shown++] = L' ';
    write_console(line_text, shown);
    line_length = length;
}

void erase_console_line() {
    if (line_length == 0) return;
    line_text[0] = L'\r';
    for (int i = 1; i < line_length; ++i) line_text[i] = L' ';
    line_text[line_length] = L'\r';
    write_console(line_text, line_length + 1);
}

void show_console_line() {
    error_stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error_stream == nullptr || error_stream == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(error_stream, &mode)) {
        return;  // not a console: a pipe or a file gets no line
    }
    find_app_name();
    HANDLE wake[2] = {unpacked_event, close_event};
    do {
        draw_console_line(permille_done());
    } while (WaitForMultipleObjects(2, wake, FALSE, progress_update_ms) == WAIT_TIMEOUT);
    erase_console_line();
}

// ---- The window (supervise/progress_window.h) ----

void show_window() {
    window_state expected = window_state::waiting;
    if (!window_progress.compare_exchange_strong(expected, window_state::making)) return;
    auto window = static_cast<HWND>(make_window_without_standard_handles([] {
        const progress_picture picture{splash_format != splash_format_none ? splash_file : nullptr,
                                       splash_file_bytes, splash_width, splash_height};
        return static_cast<void*>(make_progress_window(picture, find_app_name));
    }));
    window_progress.store(window_state::settled);
    SetEvent(window_settled);
    if (window == nullptr) return;
    run_progress_window(window, close_event, permille_done);
}

DWORD WINAPI run_progress(void*) {
    HANDLE early[2] = {unpacked_event, close_event};
    if (WaitForMultipleObjects(2, early, FALSE, progress_delay_ms) == WAIT_TIMEOUT) {
        if (console_line) {
            show_console_line();
        } else {
            show_window();
        }
    }
    // Not examined: a child that is not told waits progress_closed_wait_ms and goes on.
    SetEvent(closed_event);
    return 0;
}

void end_at_exit() { progress_end(); }

}  // namespace

int progress_permille(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint64_t files_done,
                      std::uint64_t files_total) {
    // Bounded so that the sums below can't overflow: 2^48 bytes, 2^32 files.
    if (bytes_total > (std::uint64_t{1} << 48) || files_total > 0xFFFFFFFFu) files_total = 0;
    if (bytes_done > bytes_total) bytes_done = bytes_total;
    if (files_done > files_total) files_done = files_total;
    std::uint64_t total = bytes_total + files_total * progress_file_weight_bytes;
    std::uint64_t done = bytes_done + files_done * progress_file_weight_bytes;
    if (total == 0 || done >= total) return 1000;
    return static_cast<int>(done * 1000 / total);
}

void progress_begin() {
    if (!progress_requested()) return;
    if (progress_thread != nullptr) {
        unpacked_bytes.store(0, std::memory_order_relaxed);
        unpacked_files.store(0, std::memory_order_relaxed);
        return;
    }
    if (!read_progress_resource()) return;
    console_line = own_image_is_console();
    std::swprintf(close_event_name, event_name_capacity, L"Local\\torvel-progress-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    std::swprintf(closed_event_name, event_name_capacity, L"%ls-closed", close_event_name);
    close_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, close_event_name);
    closed_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, closed_event_name);
    unpacked_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr /* unnamed */);
    window_settled = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr /* unnamed */);
    if (close_event == nullptr || closed_event == nullptr || unpacked_event == nullptr ||
        window_settled == nullptr) {
        return;
    }
    if (!env_set("TORVEL_PROGRESS_EVENT", close_event_name)) return;
    progress_thread =
        CreateThread(nullptr /* not inheritable */, thread_stack_reserve, run_progress, nullptr,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
    // Its result is not examined: without the handler a fatal report's exit still ends the
    // process, with the window gone with it.
    if (progress_thread != nullptr) std::atexit(end_at_exit);
}

namespace {

// No window is begun from now on; one being made exists, or its thread has given up, when
// this returns (bounded: a system that hangs in making it lets the run go on).
void settle_window() {
    window_state expected = window_state::waiting;
    if (!window_progress.compare_exchange_strong(expected, window_state::settled) &&
        expected == window_state::making) {
        WaitForSingleObject(window_settled, progress_thread_wait_ms);
    }
}

}  // namespace

void progress_unpacked() {
    if (progress_thread == nullptr) return;
    SetEvent(unpacked_event);
    // The line is gone before anything else writes to the console.
    if (console_line) WaitForSingleObject(closed_event, progress_closed_wait_ms);
    settle_window();
}

void progress_close_before_entry() {
    if (!progress_requested() || progress_closed_by_app()) return;
    wchar_t* name = env_get("TORVEL_PROGRESS_EVENT");  // the copy is freed here
    if (name == nullptr) return;
    wchar_t closed_name[event_name_capacity];
    HANDLE close = nullptr;
    if (std::wcslen(name) + 8 < event_name_capacity) {
        std::swprintf(closed_name, event_name_capacity, L"%ls-closed", name);
        close = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    }
    std::free(name);
    if (close == nullptr) return;  // no run shows progress under that name any more
    HANDLE closed = OpenEventW(SYNCHRONIZE, FALSE, closed_name);
    // Not examined: a window that is not told closes at its time limit or the run's end.
    SetEvent(close);
    CloseHandle(close);
    if (closed != nullptr) {
        WaitForSingleObject(closed, progress_closed_wait_ms);
        CloseHandle(closed);
    }
}

void progress_end() {
    if (progress_thread == nullptr) return;
    settle_window();
    SetEvent(close_event);
    // Bounded: a thread caught in the system's start of a window still lets the run end.
    WaitForSingleObject(progress_thread, progress_thread_wait_ms);
}
