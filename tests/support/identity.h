// The identity of what is at a path now, for the tests that call the launcher's removal and
// sweeps directly (they link the launcher's library). Header only; any thread.
#pragma once

#include <windows.h>

#include <string>

#include "base/file_identity.h"

// The identity of the entry at path, opened as itself; all zero when it can't
// be opened.
inline file_identity identity_at(const std::wstring& path) {
    file_identity identity;
    HANDLE handle = open_as_itself(path.c_str(), FILE_READ_ATTRIBUTES);
    if (handle != INVALID_HANDLE_VALUE) {
        identity_of(handle, &identity);
        CloseHandle(handle);
    }
    return identity;
}
