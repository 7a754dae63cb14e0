/*
 * Opens files and folders by handle and tells what a handle refers to, either as a volume and
 * index pair or as a path on its volume. Identities are read from an open handle, so a caller
 * opens first, then asks and compares. Entries inside a held folder are opened through ntdll,
 * whose status codes become ordinary last errors, so that both ways of opening report failure
 * alike.
 */
#include "base/file_identity.h"

#include <winternl.h>

#include <cwchar>

#include "base/system_library.h"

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
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 0x100000005.
    identity->index =
        static_cast<ULONGLONG>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
    // An index is unique only within its volume, so both parts must match.
    return a.volume == b.volume && a.index == b.index;
}

bool query_name(HANDLE handle, entry_name_buffer& name, std::size_t* name_length) {
    // FileNameLength counts bytes, hence the division: 20 bytes are 10 units.
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
    *name_length = name.info.FileNameLength / sizeof(wchar_t);
    // Strictly less, so that the path and a terminator fit in long_path_capacity units.
    return *name_length < long_path_capacity;
}

namespace {

// ntdll's calls, looked up once (MinGW's import library has NtCreateFile, but a lookup keeps
// the launcher's imports as they are). Their layouts are the system's.
using nt_create_file_fn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                           PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                           ULONG, PVOID, ULONG);
using rtl_status_to_error_fn = ULONG(NTAPI*)(NTSTATUS);

// NtCreateFile's dispositions and options.
constexpr ULONG file_open = 1, file_create = 2;
constexpr ULONG file_directory_file = 0x1, file_synchronous_io_nonalert = 0x20,
                file_open_reparse_point = 0x200000;

}  // namespace

HANDLE open_relative(HANDLE folder, const wchar_t* name, DWORD access, DWORD share,
                     relative_entry how, void* descriptor) {
    static const auto create = from_ntdll<nt_create_file_fn>("NtCreateFile");
    static const auto to_error = from_ntdll<rtl_status_to_error_fn>("RtlNtStatusToDosError");
    const std::size_t length = std::wcslen(name);
    // UNICODE_STRING keeps its length as bytes in 16 bits: 0x7FFF units make 65534 bytes, which
    // fits, while one unit more would wrap to 0.
    if (create == nullptr || to_error == nullptr || length == 0 || length > 0x7FFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING counted;
    counted.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    counted.MaximumLength = counted.Length;
    counted.Buffer = const_cast<wchar_t*>(name);
    OBJECT_ATTRIBUTES attributes;
    // Case-sensitive: the name is the listing's own, and nothing else may match it.
    InitializeObjectAttributes(&attributes, &counted, 0 /* not inheritable */, folder, descriptor);
    IO_STATUS_BLOCK status_block{};
    HANDLE handle = nullptr;
    const bool make = how == relative_entry::new_folder;
    // Synchronous mode requires SYNCHRONIZE in the access, so the call below adds it whatever the
    // caller asked for.
    ULONG options = file_synchronous_io_nonalert | file_open_reparse_point;
    // With this option, opening a plain file under existing_folder fails; existing leaves it off
    // so that files open too.
    if (how != relative_entry::existing) options |= file_directory_file;
    NTSTATUS status =
        create(&handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr /* no size */,
               make ? FILE_ATTRIBUTE_DIRECTORY : 0, share, make ? file_create : file_open, options,
               nullptr /* no extended attributes */, 0);
    if (!NT_SUCCESS(status)) {
        // NtCreateFile returns its status without setting the last error, so the status is
        // translated here for callers that read GetLastError.
        SetLastError(to_error(status));
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}
