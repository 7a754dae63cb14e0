#include "payload/directories.h"

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/file_identity.h"
#include "base/run_state.h"

// ntdll's upcasing of one unit, the one the ordinal comparison without regard to case uses.
// MinGW's winternl.h does not declare it.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit);

namespace {

// Every directory this run made, each a heap copy; the array grows as needed and is never
// freed. A directory missing from it would be refused the next time (it exists, and
// nothing says this run made it), so it holds them all.
wchar_t** directory_cache = nullptr;
std::size_t directory_cache_count = 0;
std::size_t directory_cache_room = 0;
// Its lookup, so that a record's climb costs the same however many directories the run made:
// an open-addressing table (linear probing) of indexes into directory_cache plus one (0: an
// empty slot), a power of two in size, doubled once half full; never freed.
std::size_t* directory_slots = nullptr;
std::size_t directory_slot_count = 0;

// The path being made, cut at the levels still to make, and the cut positions.
// Kept out of the stack: a 1023-unit name can imply about 500 missing levels.
wchar_t parents_work[path_capacity];
std::size_t parents_cuts[path_capacity];

// A hash of path's units as the comparison without regard to case sees them: each unit
// upcased as CompareStringOrdinal upcases it (the system's own table, RtlUpcaseUnicodeChar, on
// Windows and under Wine alike), so that two names it takes as equal hash alike. FNV-1a.
std::size_t path_hash(const wchar_t* path) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        hash = (hash ^ static_cast<std::uint16_t>(RtlUpcaseUnicodeChar(*c))) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

// Puts directory_cache[index] into the table, doubling it first when it would be more than
// half full (every entry is placed again). No memory: the run can't go on, as below.
void index_directory(std::size_t index) {
    if (2 * (index + 1) > directory_slot_count) {
        const std::size_t count =
            directory_slot_count == 0 ? 2 * directory_cache_capacity : 2 * directory_slot_count;
        auto* slots = static_cast<std::size_t*>(std::calloc(count, sizeof(std::size_t)));
        if (slots == nullptr) fatal_out_of_memory();
        std::free(directory_slots);
        directory_slots = slots;
        directory_slot_count = count;
        for (std::size_t i = 0; i < index; ++i) index_directory(i);
    }
    const std::size_t mask = directory_slot_count - 1;
    std::size_t at = path_hash(directory_cache[index]) & mask;
    while (directory_slots[at] != 0) at = (at + 1) & mask;
    directory_slots[at] = index + 1;
}

// No memory for the copy: the run can't go on knowing what it made.
void remember_directory(const wchar_t* path) {
    if (directory_cache_count == directory_cache_room) {
        std::size_t room =
            directory_cache_room == 0 ? directory_cache_capacity : 2 * directory_cache_room;
        auto* grown =
            static_cast<wchar_t**>(std::realloc(directory_cache, room * sizeof(wchar_t*)));
        if (grown == nullptr) fatal_out_of_memory();
        directory_cache = grown;
        directory_cache_room = room;
    }
    wchar_t* copy = _wcsdup(path);
    if (copy == nullptr) fatal_out_of_memory();
    directory_cache[directory_cache_count++] = copy;
    index_directory(directory_cache_count - 1);
}

// The target directory, made a moment ago by this run with identity (taken from the handle that
// made it): what the clean-up removes (base/run_state.h).
void remember_target_directory(const wchar_t* path, const file_identity& identity) {
    if (target_directory_made.load() || std::wcscmp(path, target_directory) != 0) return;
    target_directory_identity = identity;
    target_directory_made.store(true);
}

// The last backslash past the first unit, or 0 when there is none.
std::size_t last_separator(const wchar_t* path) {
    for (std::size_t i = std::wcslen(path); i > 1; --i) {
        if (path[i - 1] == L'\\') return i - 1;
    }
    return 0;
}

// The security calls of ntdll, which is in every process (advapi32 is not, and the cache's
// warm start does without it). MinGW's winternl.h declares none of these.
extern "C" {
NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                                       PVOID information, ULONG length, PULONG return_length);
NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL acl, ULONG revision, ULONG flags, ACCESS_MASK mask,
                                        PSID sid);
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present,
                                            PACL acl, BOOLEAN defaulted);
NTSTATUS NTAPI RtlSetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                               SECURITY_DESCRIPTOR_CONTROL mask,
                                               SECURITY_DESCRIPTOR_CONTROL bits);
ULONG NTAPI RtlLengthSid(PSID sid);
}

// The private folders' security descriptor, made once: a protected access list (nothing
// inherited from the folder above) with two entries, inherited by every folder and file
// below: full access for the current user (the token's user, also when it runs elevated)
// and for SYSTEM (backup, indexing and scanning services run as SYSTEM). Administrators
// get no entry: an administrator can take any folder over anyway, so an entry would
// protect nothing more, and without one other administrators' programs can't use the
// folder without doing so. Any failure leaves no descriptor, and the caller refuses.
union {
    TOKEN_USER user;
    unsigned char bytes[256];
} token_user;
alignas(8) unsigned char private_acl[512];
SECURITY_DESCRIPTOR private_descriptor;
bool private_descriptor_made = false;

bool make_private_descriptor() {
    if (private_descriptor_made) return true;
    HANDLE token = nullptr;
    if (!NT_SUCCESS(NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))) return false;
    ULONG length = 0;
    NTSTATUS queried =
        NtQueryInformationToken(token, TokenUser, &token_user, sizeof token_user, &length);
    CloseHandle(token);  // its result is not examined: the handle is not used again
    if (!NT_SUCCESS(queried)) return false;
    static SID system_sid = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
    auto* acl = reinterpret_cast<PACL>(private_acl);
    constexpr ULONG inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    bool made = RtlLengthSid(token_user.user.User.Sid) + RtlLengthSid(&system_sid) + 64 <=
                    sizeof private_acl &&
                NT_SUCCESS(RtlCreateAcl(acl, sizeof private_acl, ACL_REVISION)) &&
                NT_SUCCESS(RtlAddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS,
                                                    token_user.user.User.Sid)) &&
                NT_SUCCESS(RtlAddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS,
                                                    &system_sid)) &&
                NT_SUCCESS(RtlCreateSecurityDescriptor(&private_descriptor,
                                                       SECURITY_DESCRIPTOR_REVISION)) &&
                NT_SUCCESS(RtlSetDaclSecurityDescriptor(&private_descriptor, TRUE /* present */,
                                                        acl, FALSE /* not defaulted */)) &&
                NT_SUCCESS(RtlSetControlSecurityDescriptor(&private_descriptor, SE_DACL_PROTECTED,
                                                           SE_DACL_PROTECTED));
    private_descriptor_made = made;
    return made;
}

// A bare drive designator ("C:") is where the climb of create_parent_directories ends
// for a path such as "C:\a\b". CreateDirectoryW would take it as the drive's current
// directory, not its root; a drive is never made here, so it counts as existing without
// a call.
bool is_drive_designator(const wchar_t* path) {
    return path[0] != L'\0' && path[1] == L':' && path[2] == L'\0';
}

bool is_cached(const wchar_t* path) {
    if (directory_slot_count == 0) return false;
    const std::size_t mask = directory_slot_count - 1;
    for (std::size_t at = path_hash(path) & mask;; at = (at + 1) & mask) {
        const std::size_t slot = directory_slots[at];
        if (slot == 0) return false;
        if (CompareStringOrdinal(directory_cache[slot - 1], -1, path, -1, TRUE /* ignore case */) ==
            CSTR_EQUAL) {
            return true;
        }
    }
}

// The folder above path (cut: its last separator) into parents_work, as CreateFileW opens it: a
// drive's or a share's root with its backslash ("X:" alone names the drive's current directory).
void parent_folder_of(const wchar_t* path, std::size_t cut) {
    std::wmemcpy(parents_work, path, cut);
    parents_work[cut] = L'\0';
    const bool share_root = parents_work[0] == L'\\' && parents_work[1] == L'\\' &&
                            std::wcschr(parents_work + 2, L'\\') != nullptr &&
                            std::wcschr(std::wcschr(parents_work + 2, L'\\') + 1, L'\\') == nullptr;
    if (is_drive_designator(parents_work) || share_root) {
        parents_work[cut] = L'\\';
        parents_work[cut + 1] = L'\0';
    }
}

}  // namespace

bool create_private_directory(const wchar_t* path, file_identity* identity) {
    if (!make_private_descriptor()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The folder is made in its parent's handle and its identity read from the handle that
    // made it: no second open by path, which a swap in between would lead to another folder
    // (that would then be taken for the run's own). The parent is opened by its path, through a
    // link as CreateDirectoryW would go (a temporary folder that is a junction to another
    // volume is the user's choice), a drive's or a share's root with its backslash ("X:" alone
    // names the drive's current directory).
    const std::size_t cut = last_separator(path);
    const wchar_t* name = path + cut + 1;
    if (cut == 0 || cut + 2 > path_capacity || *name == L'\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    parent_folder_of(path, cut);
    HANDLE parent = CreateFileW(parents_work, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr /* not inheritable */, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS /* a folder */, nullptr);
    if (parent == INVALID_HANDLE_VALUE) {
        // A missing parent reads as one: the caller makes the missing folders above.
        if (last_error() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    HANDLE made = open_relative(parent, name, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                relative_entry::new_folder, &private_descriptor);
    DWORD error = last_error();
    CloseHandle(parent);  // its result is not examined: the handle is not used again
    if (made == INVALID_HANDLE_VALUE) {
        // A taken name reads as CreateDirectoryW reports it.
        SetLastError(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
        return false;
    }
    file_identity own;
    // A folder whose identity can't be read gets none: the clean-up leaves it to a later
    // start's sweep, and a cached work folder is given up.
    bool known = identity_of(made, &own);
    CloseHandle(made);
    remember_directory(path);
    if (known) remember_target_directory(path, own);
    if (identity != nullptr) {
        if (!known) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        *identity = own;
    }
    return true;
}

bool make_missing_parents(const wchar_t* path) {
    copy_bounded(parents_work, path, path_capacity);
    std::size_t cut = last_separator(parents_work);
    if (cut == 0) return false;
    parents_work[cut] = L'\0';
    // Each level from the top; one that exists is taken as it is (these are not the run's).
    for (std::size_t i = 3; parents_work[i - 1] != L'\0'; ++i) {
        if (parents_work[i] != L'\\' && parents_work[i] != L'\0') continue;
        wchar_t kept = parents_work[i];
        parents_work[i] = L'\0';
        // Its result is not examined: the last level's attributes below decide.
        CreateDirectoryW(parents_work, nullptr /* default security */);
        parents_work[i] = kept;
        if (kept == L'\0') break;
    }
    DWORD attributes = GetFileAttributesW(parents_work);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool create_directory(const wchar_t* path) {
    if (is_cached(path)) return true;
    if (is_drive_designator(path)) return true;
    // ERROR_ALREADY_EXISTS is a refusal: the name is taken by something this run did
    // not make (a folder planted before it, or a link, which Wine reports the same way).
    // The folder's own access list is inherited from the private folder above.
    if (!CreateDirectoryW(path, nullptr /* inherited security */)) return false;
    remember_directory(path);
    return true;
}

bool create_parent_directories(const wchar_t* file_path) {
    // Climb to the nearest level this run knows (made, or a drive designator), without a
    // call; then make every level below it, topmost first, each one new. A level that
    // exists without this run having made it ends the descent: nothing is ever made
    // inside a folder or through a link that someone else put there. Every record's
    // climb ends at the run's folder, made first (create_private_directory), so nothing
    // above it is ever asked of the system: the user's profile folder needs no entry.
    copy_bounded(parents_work, file_path, path_capacity);
    std::size_t levels = 0;
    for (;;) {
        std::size_t cut = last_separator(parents_work);
        if (cut == 0) break;
        parents_work[cut] = L'\0';
        if (is_cached(parents_work) || is_drive_designator(parents_work)) break;
        parents_cuts[levels++] = cut;
    }
    copy_bounded(parents_work, file_path, path_capacity);  // every separator back
    for (std::size_t k = levels; k-- > 0;) {
        parents_work[parents_cuts[k]] = L'\0';
        if (!create_directory(parents_work)) return false;
        parents_work[parents_cuts[k]] = L'\\';
    }
    return true;
}
