// Symbolic links for the tests, made the way each platform allows: on Windows with
// CreateSymbolicLinkW; under Wine, whose CreateSymbolicLinkW does nothing and whose
// file functions can't make a link at all, as a Unix symbolic link made by /bin/ln
// (Wine starts a Unix program given by its path like any other). Header-only, so
// that fixture libraries can use it too.
#pragma once

#include <windows.h>

#include <string>

namespace symbolic_link_detail {

using unix_name_fn = char*(__cdecl*)(const wchar_t*);

// The Unix name of a Windows path under Wine; empty elsewhere.
inline std::string unix_name(const std::wstring& path) {
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (proc == nullptr) return {};
    char* name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(proc))(path.c_str());
    if (name == nullptr) return {};
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a Unix program (Z:\bin\...) with arguments, then polls for up to 10 s until
// done() holds. Wine neither waits for a Unix program through its process handle nor
// gives its exit code, so the callers look at the result on disk.
template <typename check>
bool run_unix(const wchar_t* program, std::wstring line, check done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    for (int i = 0; i < 1000 && !done(); ++i) Sleep(10);
    return done();
}

inline std::wstring unix_argument(const std::string& unix_path) {
    std::wstring out = L"\"";
    for (char c : unix_path) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out + L"\"";
}

}  // namespace symbolic_link_detail

inline bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A symbolic link at link that points at target (an existing file or folder).
// Paths are ASCII under Wine (passed to /bin/ln byte for byte).
inline bool make_symbolic_link(const std::wstring& link, const std::wstring& target) {
    using namespace symbolic_link_detail;
    if (running_under_wine()) {
        // The link's folder exists, the link itself doesn't yet: name the folder.
        std::wstring folder = link.substr(0, link.find_last_of(L'\\'));
        std::wstring leaf = link.substr(link.find_last_of(L'\\') + 1);
        std::string folder_unix = unix_name(folder), target_unix = unix_name(target);
        if (folder_unix.empty() || target_unix.empty()) return false;
        return run_unix(
            L"Z:\\bin\\ln",
            L"ln -s " + unix_argument(target_unix) + L" " +
                unix_argument(folder_unix + "/" + std::string(leaf.begin(), leaf.end())),
            [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
    }
    DWORD attributes = GetFileAttributesW(target.c_str());
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    }
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

// Removes a tree without ever following a link in it: under Wine with /bin/rm (Wine's
// own deletion of a link deletes what it points to), elsewhere not needed by the tests.
inline bool remove_tree_with_links(const std::wstring& root) {
    using namespace symbolic_link_detail;
    if (!running_under_wine()) return false;
    std::string root_unix = unix_name(root);
    if (root_unix.empty()) return false;
    return run_unix(L"Z:\\bin\\rm", L"rm -rf " + unix_argument(root_unix),
                    [&] { return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES; });
}
