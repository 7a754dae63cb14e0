/*
 * Classifies exit statuses, fetches system error texts and recovers a run folder's path from an
 * error report, so that tests can compare what they see from outside. The functions are
 * independent of each other and work on their arguments alone.
 */
#include "tests/support/outcomes.h"

#include <windows.h>

#include <regex>

#include "tests/support/process.h"

bool ended_abnormally(int status) {
    // As an int the fail-fast status is negative, so it is compared as a DWORD.
    return static_cast<DWORD>(status) == 0xC0000409 /* fail-fast */ || status == 3;
}

std::string system_text(std::uint32_t code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0 /* the language the system chooses, as the launcher asks */,
        reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // The system allocates the buffer, so the text is copied out before LocalFree releases it.
    std::string out = n > 0 ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    return out;
}

std::string without_final_line_breaks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

std::wstring run_folder_in_open_failure(const std::string& err, const std::wstring& temp) {
    const std::string prefix = "Error, failed to open '" + narrow(temp) + "\\";
    if (err.rfind(prefix, 0) != 0) return L"";
    static const std::regex folder("onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}");
    // Only the component right after temp is matched, and as a whole: onefile_12_345678_ followed
    // by 11 allowed characters passes, one character more doesn't.
    std::size_t end = err.find('\\', prefix.size());
    if (end == std::string::npos ||
        !std::regex_match(err.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                          err.begin() + static_cast<std::ptrdiff_t>(end), folder)) {
        return L"";
    }
    return temp + L"\\" + widen(err.substr(prefix.size(), end - prefix.size()));
}
