#include "tests/support/canaries.h"

#include <windows.h>

#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

struct canary {
    const wchar_t* path;  // relative to the guarded folder
    bool read_only;
};

// Folders first, so that planting can make them before the files in them.
const wchar_t* const canary_folders[] = {
    L"torvel_canary_folder",
    L"torvel_canary_folder\\nested",
};
const canary canary_files[] = {
    {L"torvel_canary.txt", false},
    {L"torvel_canary_read_only.txt", true},
    {L"torvel_canary_folder\\inner.txt", false},
    {L"torvel_canary_folder\\nested\\deeper.txt", true},
};

std::string canary_content(const wchar_t* path) { return "canary " + narrow(path) + "\n"; }

bool is_intact(const std::wstring& folder, const canary& c, std::string* problem) {
    std::wstring path = folder + L"\\" + c.path;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *problem = narrow(path) + " is missing";
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != (c.read_only ? FILE_ATTRIBUTE_READONLY : 0u)) {
        *problem = narrow(path) + " changed its read-only attribute";
        return false;
    }
    std::string content;
    try {
        content = read_file_bytes(path);
    } catch (const std::exception&) {
        *problem = narrow(path) + " can't be read";
        return false;
    }
    if (content != canary_content(c.path)) {
        *problem = narrow(path) + " changed its content";
        return false;
    }
    return true;
}

// Test programs run side by side (ctest -j) plant and check the canaries of a shared
// temporary folder at the same moments; a check that read a canary while another program
// was replacing it would report damage that no launcher did. Planting, checking and
// removing hold this lock, one named object for every test program of the session.
class canary_lock {
  public:
    canary_lock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\torvel_test_canaries")) {
        // Without the object (none could be made), the check runs unguarded, as alone.
        if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
    }
    ~canary_lock() {
        if (mutex_ == nullptr) return;
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    canary_lock(const canary_lock&) = delete;
    canary_lock& operator=(const canary_lock&) = delete;

  private:
    HANDLE mutex_;
};

}  // namespace

bool is_canary_name(const std::wstring& name) { return name.rfind(canary_prefix, 0) == 0; }

bool plant_canaries(const std::wstring& folder) {
    canary_lock lock;
    for (const wchar_t* sub : canary_folders)
        CreateDirectoryW((folder + L"\\" + sub).c_str(), nullptr);
    for (const canary& c : canary_files) {
        std::string ignored;
        if (is_intact(folder, c, &ignored)) continue;
        std::wstring path = folder + L"\\" + c.path;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // a damaged one is replaced
        try {
            write_file_bytes(path, canary_content(c.path));
        } catch (const std::exception&) {
            return false;
        }
        if (c.read_only) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    return true;
}

std::vector<std::string> canary_damage(const std::wstring& folder) {
    canary_lock lock;
    std::vector<std::string> damage;
    for (const wchar_t* sub : canary_folders) {
        if (!directory_exists(folder + L"\\" + sub))
            damage.push_back(narrow(folder + L"\\" + sub) + " is missing");
    }
    for (const canary& c : canary_files) {
        std::string problem;
        if (!is_intact(folder, c, &problem)) damage.push_back(problem);
    }
    return damage;
}

void remove_canaries(const std::wstring& folder) {
    canary_lock lock;
    for (const canary& c : canary_files) {
        std::wstring path = folder + L"\\" + c.path;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
    for (auto sub = std::rbegin(canary_folders); sub != std::rend(canary_folders); ++sub) {
        RemoveDirectoryW((folder + L"\\" + *sub).c_str());
    }
}
