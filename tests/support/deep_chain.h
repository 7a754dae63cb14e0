// A chain of new nested folders whose deepest one has a full path of exactly a given
// number of units, holding a read-only file "file.txt": the tree that goes past the
// classic path limit, made by the removal tests directly and by the probe library at run
// time. Every folder is made through its \\?\ name. Header-only, so that fixture
// libraries can use it too.
#pragma once

#include <windows.h>

#include <string>

// Makes the chain below root (a full path without \\?\), its folder names starting with
// tag and the level. Returns 0 and sets *deepest to the deepest folder's path, or the
// system's code of the first failure (ERROR_BAD_LENGTH when units leaves no room below
// root).
inline DWORD make_deep_chain(const std::wstring& root, std::size_t units, const std::wstring& tag,
                             std::wstring* deepest) {
    std::wstring path = root;
    if (units < root.size() + 2) return ERROR_BAD_LENGTH;
    for (int level = 0; path.size() < units; ++level) {
        std::size_t left = units - path.size();  // a backslash and the name
        std::size_t name = left - 1 > 100 ? 100 : left - 1;
        if (left - 1 - name == 1) --name;  // leave room for a last "\x"
        std::wstring component = tag + std::to_wstring(level) + L"_";
        component += std::wstring(name > component.size() ? name - component.size() : 0, L'd');
        component.resize(name);
        path += L"\\" + component;
        if (!CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) return GetLastError();
    }
    HANDLE file =
        CreateFileW((L"\\\\?\\" + path + L"\\file.txt").c_str(), GENERIC_WRITE, 0 /* no sharing */,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD written = 0;
    BOOL wrote = WriteFile(file, "deep", 4, &written, nullptr);
    DWORD error = wrote ? 0 : GetLastError();
    CloseHandle(file);
    if (error != 0) return error;
    *deepest = path;
    return 0;
}
