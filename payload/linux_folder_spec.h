// The folder specs of a Linux executable (--unpack-dir, --cache-dir): the rules its packer and
// its launcher (linux/runtime_spec.h) share. No system calls here: the packer is a host program.
//
// A Linux folder spec is stored in the same locator fields as a Windows one (UTF-16LE,
// payload/attached_data_format.h) and written as a Linux path: '/' between folders, a full path
// from the root ("/opt/company/app") or from one of linux_folder_spec_root_tokens at its start:
//   {TEMP}        $TMPDIR when it is a full path, else /tmp
//   {HOME}        $HOME (a full path)
//   {CACHE_DIR}   $XDG_CACHE_HOME when it is a full path, else {HOME}/.cache
//   {RUNTIME_DIR} $XDG_RUNTIME_DIR (a full path); Linux only
//   {PROGRAM_DIR} the folder of the executable (/proc/self/exe)
// and {PROGRAM_BASE} (the executable's file name) anywhere after it. As on Windows, a token that
// changes from run to run ({PID}, {RANDOM}, {TIME_US}, {TIME}) is refused: a folder per run would
// never be removed. The Windows forms (a drive, \\server\share, '\' between folders) are refused
// naming what they are; {RUNTIME_DIR} in a Windows spec is refused by the Windows packer checks.
#pragma once

#include <cstddef>

#include "payload/attached_data_format.h"

inline constexpr const char* linux_folder_spec_root_tokens[] = {"TEMP", "CACHE_DIR", "HOME",
                                                                "RUNTIME_DIR", "PROGRAM_DIR"};
// Tokens that only a Linux executable knows.
inline constexpr const char* linux_only_folder_spec_tokens[] = {"RUNTIME_DIR"};

// The first rule that spec (length units) breaks as a Linux folder spec, or nullptr.
constexpr const char* linux_folder_spec_refusal(const char16_t* spec, std::size_t length) {
    if (length == 0) return "it is empty";
    if (length > folder_spec_max_units) return "it is longer than 255 UTF-16 units";
    if (length >= 2 && spec[1] == u':' &&
        ((spec[0] >= u'A' && spec[0] <= u'Z') || (spec[0] >= u'a' && spec[0] <= u'z'))) {
        return "it names a Windows drive, which a Linux executable has not";
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (spec[i] == u'\\') return "it uses '\\': separate a Linux executable's folders with '/'";
    }
    std::size_t at = 0;
    if (spec[0] == u'/') {
        if (length == 1) return nullptr;  // the root
        at = 1;
    } else if (spec[0] == u'{') {
        std::size_t end = 1;
        while (end < length && spec[end] != u'}') ++end;
        if (end == length || !token_in(spec + 1, end - 1, linux_folder_spec_root_tokens)) {
            return "it is not a full path: start it with '/', {TEMP}, {CACHE_DIR}, {HOME}, "
                   "{RUNTIME_DIR} or {PROGRAM_DIR}";
        }
        if (end + 1 == length) return nullptr;
        if (spec[end + 1] != u'/') return "a root token is not followed by '/'";
        at = end + 2;
    } else {
        return "it is not a full path: start it with '/', {TEMP}, {CACHE_DIR}, {HOME}, "
               "{RUNTIME_DIR} or {PROGRAM_DIR}";
    }
    return folder_spec_parts_refusal(spec, length, at, u'/');
}

// The Linux-only token a Windows folder spec names ("RUNTIME_DIR"), or nullptr: the Windows
// packer refuses it naming it, rather than as an unknown token.
constexpr const char* linux_only_token_in(const char16_t* spec, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (spec[i] != u'{') continue;
        std::size_t end = i + 1;
        while (end < length && spec[end] != u'}' && spec[end] != u'{') ++end;
        if (end == length || spec[end] != u'}') continue;
        for (const char* name : linux_only_folder_spec_tokens) {
            const char* const one[] = {name};
            if (token_in(spec + i + 1, end - i - 1, one)) return name;
        }
    }
    return nullptr;
}
