#include "tests/support/outcomes.h"

#include <windows.h>

bool ended_abnormally(int status) {
    return static_cast<DWORD>(status) == 0xC0000409 /* fail-fast */ || status == 3;
}

std::string system_text(std::uint32_t code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 1033 /* English (United States) */, reinterpret_cast<LPSTR>(&text), 0,
        nullptr);
    std::string out = n > 0 ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    return out;
}

std::string without_final_line_breaks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}
