// Files and folders for the Windows tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A build artifact (path relative to the Windows build directory, or to the copy of it that
// TORVEL_TEST_ARTIFACTS names) as a Windows path.
std::wstring build_artifact(const std::wstring& relative);

// A new empty directory under this process's temporary folder, unique per call.
std::wstring make_fresh_directory(const std::wstring& label);

std::string read_file_bytes(const std::wstring& path);
void write_file_bytes(const std::wstring& path, const std::string& bytes);
bool file_exists(const std::wstring& path);
bool directory_exists(const std::wstring& path);
// True when anything is at path (a file, a folder or a link), asked by its long-path form.
bool entry_exists(const std::wstring& path);
// The folder that holds path: everything before its last backslash (a report's UTF-8 path
// in the second form).
std::wstring folder_of(const std::wstring& path);
std::wstring folder_of(const std::string& path);

// Every file under root, by its path relative to root (backslashes), with its size.
std::map<std::wstring, std::uint64_t> list_tree(const std::wstring& root);
// Entries directly in directory (names only), files and directories alike; canaries
// (tests/support/canaries.h) left out.
std::map<std::wstring, bool /* is directory */> list_directory(const std::wstring& directory);

// The names of the entries directly in folder, canaries left out, in listing order.
std::vector<std::wstring> names_in(const std::wstring& folder);

// A test failure naming every entry a run left directly in folder (its temporary folder: a
// target directory left behind, or anything else), canaries left out.
void expect_nothing_left(const std::wstring& folder);

// Removes a tree, read-only files and canaries included. Returns true when it is gone.
bool remove_tree(const std::wstring& root);

// A drive letter that names no drive here, as "Q:" (Q to Y are tried), or empty.
std::wstring unused_drive();
