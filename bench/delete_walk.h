// The plain deletion walk that the benchmarks measure against: FindFirstFileW, then
// DeleteFileW for each file and RemoveDirectoryW for each directory, depth first. Under
// Wine it deletes what a link in the tree points to: a floor to measure by, never a
// removal to use.
#pragma once

#include <windows.h>

#include <string>

namespace bench {

inline void delete_walk(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = directory + L'\\' + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                delete_walk(path);
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(directory.c_str());
}

}  // namespace bench
