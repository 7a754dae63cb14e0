#include "base/fatal.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/run_state.h"
#include "base/system_library.h"

std::atomic<bool> error_dialog_wanted{false};

namespace {

// Paths and specs are shown in UTF-8, so that any name can be read back exactly.
char narrow_text[4096 * 3 + 1];

const char* to_narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow_text, sizeof narrow_text, nullptr,
                                nullptr);
    if (n <= 0) narrow_text[0] = '\0';
    return narrow_text;
}

// The report being written, as it goes to its stream without the line break.
char report_text[sizeof narrow_text + 512];
wchar_t report_wide[sizeof report_text];
wchar_t box_title[MAX_PATH + 1];

// No stream to read it: no handle (a GUI executable started from the desktop), or one that is
// no file, pipe or character device.
bool stream_goes_nowhere(DWORD which) {
    HANDLE stream = GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return true;
    SetLastError(NO_ERROR);  // FILE_TYPE_UNKNOWN is also a valid handle's answer
    return GetFileType(stream) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

// The report in a message box titled with the executable's file name, waiting for the user to
// close it. user32 is loaded only now (load_user32, base/system_library.h): the launcher does
// not import it. Each failure on the way (no user32, no desktop) leaves the box out
// silently: the report has gone to its stream already and the run ends as it would.
void show_report_box() {
    using message_box_fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    HMODULE user32 = load_user32();
    if (user32 == nullptr) return;
    auto message_box = look_up<message_box_fn>(user32, "MessageBoxW");
    if (message_box == nullptr) return;
    if (MultiByteToWideChar(CP_UTF8, 0, report_text, -1, report_wide,
                            sizeof report_wide / sizeof report_wide[0]) == 0) {
        return;
    }
    DWORD n = GetModuleFileNameW(nullptr /* the executable */, box_title, MAX_PATH + 1);
    const wchar_t* title = L"Error";
    if (n > 0 && n <= MAX_PATH) {
        const wchar_t* name = box_title;
        for (const wchar_t* c = box_title; *c != L'\0'; ++c) {
            if (*c == L'\\') name = c + 1;
        }
        title = name;
    }
    message_box(nullptr /* no owner */, report_wide, title,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Writes one report line to stream (stdout or stderr, which std_handle names) and flushes
// it; with the error dialog wanted, the line also appears in a message box when the stream
// goes nowhere. The caller ends the process afterwards, as it would without the box.
void write_report(FILE* stream, DWORD std_handle, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(report_text, sizeof report_text, format, arguments);
    va_end(arguments);
    std::fprintf(stream, "%s\n", report_text);
    std::fflush(stream);
    if (error_dialog_wanted.load() && stream_goes_nowhere(std_handle)) show_report_box();
}

}  // namespace

std::uint32_t last_error() { return GetLastError(); }

void fatal_error(const char* message) {
    write_report(stdout, STD_OUTPUT_HANDLE, "%s", message);
    std::exit(2);
}

// The language of a system text: 0 lets the system choose (the thread's and the user's
// languages first, English last), so that a system without English message tables still gives
// its own text instead of none.
constexpr DWORD system_text_language = 0;

void report_system_error(const char* message, std::uint32_t code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr /* source */, code, system_text_language, reinterpret_cast<LPSTR>(&text),
        0 /* size */, nullptr /* inserts */);
    if (n > 0) {
        // Drop the final line break(s); inner line breaks stay.
        for (DWORD i = n; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) {
            text[i - 1] = '\0';
        }
    } else {
        text = const_cast<char*>("no system text for this code");
    }
    // The system's text is not released: the process ends right after.
    write_report(stderr, STD_ERROR_HANDLE, "%s ([Error %ld] %s)", message,
                 static_cast<long>(static_cast<std::int32_t>(code)), text);
}

void fatal_system_error(const char* message, std::uint32_t code) {
    report_system_error(message, code);
    std::exit(2);
}

void fatal_open_failed(const wchar_t* path) {
    write_report(stderr, STD_ERROR_HANDLE, "Error, failed to open '%s' for writing.",
                 to_narrow(path));
    std::exit(2);
}

void fatal_spec_failed(const wchar_t* spec) {
    write_report(stderr, STD_ERROR_HANDLE, "Error, couldn't runtime expand spec '%s'.",
                 to_narrow(spec));
    abnormal_end();
}

void fatal_decode_failed() { fatal_error("Error, couldn't decode attached data."); }
void fatal_header_missing() { fatal_error("Error, couldn't find attached data header."); }
void fatal_out_of_memory() { fatal_error("Error, couldn't allocate memory."); }
void fatal_handler_failed() { fatal_error("Error, failed to register signal handler."); }
void fatal_entry_point_missing() { fatal_error("Error, DLL entry point not found."); }
void fatal_no_main_library() { fatal_error("Error, attached data holds no main library."); }

void fatal_unpack_failed(std::uint32_t code) {
    fatal_system_error("Error, couldn't unpack file to target path.", code);
}

void fatal_launch_failed(std::uint32_t code) {
    fatal_system_error("Error, couldn't launch child", code);
}

void fatal_load_failed(std::uint32_t code) { fatal_system_error("Error, load DLL.", code); }

void fatal_target_directory_failed(const wchar_t* path, std::uint32_t code) {
    char message[sizeof narrow_text + 64];
    std::snprintf(message, sizeof message, "Error, couldn't create target directory '%s'",
                  to_narrow(path));
    fatal_system_error(message, code);
}

void fatal_folder_is_a_file(const wchar_t* path) {
    write_report(stderr, STD_ERROR_HANDLE,
                 "Error, couldn't make the run's folder: '%s' is a file, not a folder.",
                 to_narrow(path));
    std::exit(2);
}

void fatal_random_failed() { fatal_error("Error, couldn't draw random characters."); }

void fatal_parent_variable_failed() {
    fatal_error("Error, couldn't set TORVEL_ONEFILE_PARENT for the child.");
}
