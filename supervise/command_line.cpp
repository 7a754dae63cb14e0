#include "supervise/command_line.h"

#include <windows.h>

#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"

static_assert(child_command_line_max_units < child_command_line_capacity, "the terminator fits");

namespace {

// Characters that force an argument into quotes; carriage return is not one.
constexpr wchar_t quote_trigger_chars[] = L" \t\n\v\"";

std::size_t line_length = 0;

// One argument at a time, as the splitter gives it: never longer than the line it came from.
wchar_t argument_work[child_command_line_capacity];

bool is_blank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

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

const wchar_t* split_program_name(const wchar_t* line, wchar_t* out) {
    std::size_t n = 0;
    bool quoted = false;
    for (; *line != L'\0' && (quoted || !is_blank(*line)); ++line) {
        if (*line == L'"') {
            quoted = !quoted;  // a quote opens or closes a quoted part and is no character
        } else {
            out[n++] = *line;  // backslashes included, taken as they are
        }
    }
    out[n] = L'\0';
    return line;
}

const wchar_t* split_next_argument(const wchar_t* rest, wchar_t* out) {
    while (is_blank(*rest)) ++rest;
    if (*rest == L'\0') return nullptr;
    std::size_t n = 0;
    bool quoted = false;
    while (*rest != L'\0' && (quoted || !is_blank(*rest))) {
        std::size_t backslashes = 0;
        for (; *rest == L'\\'; ++rest) ++backslashes;
        if (*rest != L'"') {
            // Backslashes before anything but a quote are themselves.
            for (std::size_t i = 0; i < backslashes; ++i) out[n++] = L'\\';
            if (*rest != L'\0' && (quoted || !is_blank(*rest))) out[n++] = *rest++;
            continue;
        }
        // Before a quote, each pair of backslashes is one; an odd one left over makes the
        // quote a character of the argument.
        for (std::size_t i = 0; i < backslashes / 2; ++i) out[n++] = L'\\';
        ++rest;
        if (backslashes % 2 == 1) {
            out[n++] = L'"';
        } else if (quoted && *rest == L'"') {
            // Two quotes inside quotes: one quote, and the quoted part ends.
            out[n++] = L'"';
            ++rest;
            quoted = false;
        } else {
            quoted = !quoted;
        }
    }
    out[n] = L'\0';
    return rest;
}

void build_child_command_line() {
    const wchar_t* line = GetCommandLineW();
    // The system never gives a process a longer line; what is split out of it is never
    // longer than the line, so every argument fits argument_work.
    if (std::wcslen(line) >= child_command_line_capacity) abnormal_end();
    clear_child_command_line();
    // Argument 0 is read past and replaced by the launcher's own module file name.
    const wchar_t* rest = split_program_name(line, argument_work);
    append_argument(get_child_image_path());
    while ((rest = split_next_argument(rest, argument_work)) != nullptr) {
        append_unit(L' ');
        append_argument(argument_work);
    }
}

namespace {

// The vector split_own_arguments makes, and the texts it points into: never more arguments
// than half the line's units and one, never more text than the line and a terminator each.
wchar_t* own_argument_vector[child_command_line_capacity / 2 + 2];
wchar_t own_argument_text[2 * child_command_line_capacity];

}  // namespace

int split_own_arguments(wchar_t* argument0, wchar_t*** arguments) {
    const wchar_t* line = GetCommandLineW();
    if (std::wcslen(line) >= child_command_line_capacity) abnormal_end();  // as above
    int count = 0;
    own_argument_vector[count++] = argument0;
    const wchar_t* rest = split_program_name(line, argument_work);
    wchar_t* text = own_argument_text;
    while ((rest = split_next_argument(rest, text)) != nullptr) {
        own_argument_vector[count++] = text;
        text += std::wcslen(text) + 1;
    }
    own_argument_vector[count] = nullptr;
    *arguments = own_argument_vector;
    return count;
}
