#include "base/fatal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Paths and specs are shown in UTF-8, so that any name can be read back exactly.
char narrow_text[4096 * 3 + 1];

const char* to_narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow_text, sizeof narrow_text, nullptr,
                                nullptr);
    if (n <= 0) narrow_text[0] = '\0';
    return narrow_text;
}

}  // namespace

void abnormal_end() {
    // Fail-fast skips exception handlers, exit handlers and error dialogs alike; the
    // process ends with STATUS_STACK_BUFFER_OVERRUN (0xC0000409). MinGW's headers
    // don't implement the __fastfail intrinsic (winnt.h has it as a TODO), so its
    // instruction is written out as the system defines it: interrupt 0x29 with the
    // fail-fast code in ecx. It never returns.
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
    }
    // Systems without fail-fast: end at once with status 3, the status the runtime
    // library's abort gives, without its message, its handlers or exit handlers.
    TerminateProcess(GetCurrentProcess(), 3);
    __builtin_unreachable();
}

std::uint32_t last_error() { return GetLastError(); }

void fatal_error(const char* message) {
    std::fprintf(stdout, "%s\n", message);
    std::exit(2);
}

void report_system_error(const char* message, std::uint32_t code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr /* source */, code, 1033 /* English (United States) */,
        reinterpret_cast<LPSTR>(&text), 0 /* size */, nullptr /* inserts */);
    if (n > 0) {
        // Drop the final line break(s); inner line breaks stay.
        for (DWORD i = n; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) {
            text[i - 1] = '\0';
        }
    } else {
        text = const_cast<char*>("no system text for this code");
    }
    // The system's text is not released: the process ends right after.
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", message,
                 static_cast<long>(static_cast<std::int32_t>(code)), text);
}

void fatal_system_error(const char* message, std::uint32_t code) {
    report_system_error(message, code);
    std::exit(2);
}

void fatal_open_failed(const wchar_t* path) {
    std::fprintf(stderr, "Error, failed to open '%s' for writing.\n", to_narrow(path));
    std::exit(2);
}

void fatal_spec_failed(const wchar_t* spec) {
    std::fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", to_narrow(spec));
    std::fflush(stderr);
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

void fatal_random_failed() { fatal_error("Error, couldn't draw random characters."); }

void fatal_parent_variable_failed() {
    fatal_error("Error, couldn't set TORVEL_ONEFILE_PARENT for the child.");
}
