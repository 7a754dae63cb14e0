#include "supervise/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"

static_assert(child_command_line_max_units < child_command_line_capacity, "the terminator fits");

namespace {

// Characters that force an argument into quotes; carriage return is not one.
constexpr wchar_t quote_trigger_chars[] = L" \t\n\v\"";

std::size_t line_length = 0;

void append_unit(wchar_t unit) {
    if (line_length + 1 > child_command_line_max_units) {
        fatal_error("Error, the child's command line would be longer than 32766 characters.");
    }
    child_command_line[line_length++] = unit;
    child_command_line[line_length] = L'\0';
}

void append_units(wchar_t unit, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) append_unit(unit);
}

}  // namespace

void clear_child_command_line() {
    line_length = 0;
    child_command_line[0] = L'\0';
}

const wchar_t* get_child_image_path() {
    if (child_image_path[0] == L'\0') {
        // A name cut short at the capacity would start another program, or none.
        DWORD n = GetModuleFileNameW(nullptr /* the executable */, child_image_path, path_capacity);
        if (n == 0 || n >= path_capacity) abnormal_end();
    }
    return child_image_path;
}

void append_argument(const wchar_t* argument) {
    if (argument[0] != L'\0' && std::wcspbrk(argument, quote_trigger_chars) == nullptr) {
        for (const wchar_t* c = argument; *c != L'\0'; ++c) append_unit(*c);
        return;
    }
    append_unit(L'"');
    for (const wchar_t* c = argument;;) {
        std::size_t backslashes = 0;
        while (*c == L'\\') {
            ++backslashes;
            ++c;
        }
        if (*c == L'\0') {
            append_units(L'\\', 2 * backslashes);  // doubled before the closing quote
            break;
        }
        if (*c == L'"') {
            append_units(L'\\', 2 * backslashes + 1);
        } else {
            append_units(L'\\', backslashes);
        }
        append_unit(*c++);
    }
    append_unit(L'"');
}

void build_child_command_line() {
    int count = 0;
    // The vector is never released: element 0 is replaced and it lives until exit.
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 1) abnormal_end();
    clear_child_command_line();
    arguments[0] = const_cast<wchar_t*>(get_child_image_path());
    for (int i = 0; i < count; ++i) {
        if (i > 0) append_unit(L' ');
        append_argument(arguments[i]);
    }
}
