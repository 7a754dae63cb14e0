// Canary files and folders around every program that the Windows tests start: in the
// program's current directory and in its temporary folder, beside the target directory
// a launcher makes there. run_process plants them before the start and checks them
// after the end, and a canary that is missing or changed fails the calling test, so no
// end-to-end test can leave out the check. Test threads; no shared state.
#pragma once

#include <string>
#include <vector>

// Every canary's name starts with this; listings of a temporary folder skip such names.
inline constexpr const wchar_t* canary_prefix = L"torvel_canary";
bool is_canary_name(const std::wstring& name);

// Plants the canaries in folder (a file, a read-only file, a folder with nested files);
// planting again over intact canaries changes nothing. False, with nothing to check,
// where the folder can't be written (a test's read-only temporary folder).
bool plant_canaries(const std::wstring& folder);

// What is missing or changed among the canaries in folder, one line each; empty when
// every canary is as planted.
std::vector<std::string> canary_damage(const std::wstring& folder);

// Removes the canaries from folder (for folders a test made and removes).
void remove_canaries(const std::wstring& folder);
