// The device names that a record name may not use as a component: the launcher
// refuses such a record, the packer refuses such an input. Shared by both, and by the
// tests. No <windows.h>: the packer is a host program.
//
// Windows opens a device, in whatever folder the name stands, when the part of a
// component before its first dot, with trailing blanks ignored, is one of these in any
// ASCII case ("nul.txt", "COM1 .log", "conout$"): CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, the same with the superscript digits 1, 2 and 3 (COM¹, LPT³), CONIN$
// and CONOUT$.
#pragma once

#include <cstddef>

namespace device_name_detail {

inline constexpr const char16_t* reserved_names[] = {
    u"CON",  u"PRN",       u"AUX",       u"NUL",       u"COM1",   u"COM2",
    u"COM3", u"COM4",      u"COM5",      u"COM6",      u"COM7",   u"COM8",
    u"COM9", u"COM\u00B9", u"COM\u00B2", u"COM\u00B3", u"LPT1",   u"LPT2",
    u"LPT3", u"LPT4",      u"LPT5",      u"LPT6",      u"LPT7",   u"LPT8",
    u"LPT9", u"LPT\u00B9", u"LPT\u00B2", u"LPT\u00B3", u"CONIN$", u"CONOUT$",
};

constexpr char16_t ascii_upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace device_name_detail

// Unit is a 16-bit code unit type: wchar_t in the launcher, char16_t in the packer.
template <typename Unit>
constexpr bool is_reserved_device_name(const Unit* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != Unit('.')) ++base;
    while (base > 0 && component[base - 1] == Unit(' ')) --base;
    for (const char16_t* name : device_name_detail::reserved_names) {
        std::size_t i = 0;
        while (i < base && name[i] != u'\0' &&
               device_name_detail::ascii_upper(static_cast<char16_t>(component[i])) == name[i]) {
            ++i;
        }
        if (i == base && name[i] == u'\0') return true;
    }
    return false;
}
