#include "base/file_identity.h"

HANDLE open_as_itself(const wchar_t* path, DWORD access) {
    return CreateFileW(
        path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr /* not inheritable */, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS /* directories too */ | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr /* no template */);
}

bool identity_of(HANDLE handle, file_identity* identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index =
        static_cast<ULONGLONG>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.index == b.index;
}
