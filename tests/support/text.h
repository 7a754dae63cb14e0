// Text forms that the test programs and the probe main library share: UTF-8 of a
// wide string, and UTF-16 units written as four hex digits each (how the probe
// reports arguments and names exactly). Header only, so that the probe library and
// the drivers use it without the test support library. Any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

inline std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string hex_units(const wchar_t* text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        auto u = static_cast<std::uint16_t>(*c);
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(u >> shift) & 0xF]);
    }
    return out;
}

inline std::wstring from_hex_units(const std::string& hex) {
    std::wstring out;
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
        out.push_back(static_cast<wchar_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
    }
    return out;
}
