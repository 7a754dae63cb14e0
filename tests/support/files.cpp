/*
 * Wraps Win32 file calls so that tests can make, list, read and remove files, and throws
 * std::runtime_error where a file or folder can't be opened or made. Listings come back as ordered
 * maps, so comparisons don't depend on the order in which the system finds entries. list_directory
 * skips canaries and feeds names_in and expect_nothing_left, while list_tree and remove_tree
 * include them. Apart from the counter in make_fresh_directory, calls share no state.
 */
#include "tests/support/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>
#include <stdexcept>

#include "tests/support/canaries.h"
#include "tests/support/process.h"

std::wstring build_artifact(const std::wstring& relative) {
    // Wine maps the Unix root to Z:. TORVEL_TEST_ARTIFACTS (a Unix path) names a copy of the
    // build tree instead, for a long run that must not see a rebuild.
    const char* copy = std::getenv("TORVEL_TEST_ARTIFACTS");
    // With a build directory /b and relative a/x.txt this gives Z:/b/a/x.txt, which the loop below
    // turns into Z:\b\a\x.txt.
    std::wstring path =
        L"Z:" + widen(copy != nullptr ? copy : TORVEL_TEST_BINARY_DIR) + L"/" + relative;
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::wstring make_fresh_directory(const std::wstring& label) {
    // Atomic, so that threads calling at the same time get different numbers; the process id in
    // the name keeps concurrent processes apart.
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    for (;;) {
        std::wstring path = std::wstring(temp) + L"torvel_test_" + label + L"_" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(counter++);
        if (CreateDirectoryW(path.c_str(), nullptr)) return path;
        // A folder left by an earlier process with the same id only leads to another try with the
        // next number. Any other error could repeat without end, so it throws.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("make_fresh_directory: " + narrow(path));
        }
    }
}

std::string read_file_bytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + narrow(path));
    std::string bytes;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(file);
    return bytes;
}

void write_file_bytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + narrow(path));
    DWORD n = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(file);
}

bool file_exists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool entry_exists(const std::wstring& path) {
    // The prefix turns off path normalisation as well as the length limit, so path must be full
    // and use backslashes.
    return GetFileAttributesW((L"\\\\?\\" + path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// C:\a\b.txt gives C:\a. A path without a backslash comes back whole, because substr takes npos as
// no limit.
std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring folder_of(const std::string& path) {
    int units =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), units);
    return folder_of(wide);
}

bool directory_exists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so without the first test
    // a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::map<std::wstring, bool> list_directory(const std::wstring& directory) {
    std::map<std::wstring, bool> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    // A folder that can't be listed looks the same as an empty one.
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || is_canary_name(name)) continue;
        entries[name] = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

namespace {

// Recurses with prefix holding the path so far: for sub\a.txt the inner call gets the prefix
// "sub\" and stores the key "sub\a.txt". Folders get no entry of their own, so an empty one leaves
// no trace in the result.
void list_tree_into(const std::wstring& root, const std::wstring& prefix,
                    std::map<std::wstring, std::uint64_t>* files) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            list_tree_into(root + L"\\" + name, prefix + name + L"\\", files);
        } else {
            (*files)[prefix + name] =
                (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

std::map<std::wstring, std::uint64_t> list_tree(const std::wstring& root) {
    std::map<std::wstring, std::uint64_t> files;
    list_tree_into(root, L"", &files);
    return files;
}

bool remove_tree(const std::wstring& root) {
    // Every entry, canaries included (list_directory skips them): the tree is the test's.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = root + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // The result can be ignored: a folder that stays keeps its parent from being
                // removed, so the outermost call still returns false.
                remove_tree(path);
            } else {
                // DeleteFileW refuses a read-only file, so the attribute goes first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        // An open search holds the folder, so it must be closed before RemoveDirectoryW.
        FindClose(search);
    }
    RemoveDirectoryW(root.c_str());
    // Asks for the outcome instead of adding up results, so a root that never existed also counts
    // as gone.
    return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES;
}

std::wstring unused_drive() {
    DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
        // Bit 0 stands for A, so Q is bit 16. Z, which build_artifact relies on, is outside the
        // range.
        if (!(used & (1u << (letter - L'A')))) return std::wstring(1, letter) + L":";
    }
    return {};
}

std::vector<std::wstring> names_in(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& [name, is_directory] : list_directory(folder)) names.push_back(name);
    return names;
}

void expect_nothing_left(const std::wstring& folder) {
    EXPECT_EQ(names_in(folder), std::vector<std::wstring>{}) << "left in " << narrow(folder);
}
