// Canaries for the Linux tests (the POSIX side of canaries.h): files and folders planted in
// the current directory of every packed executable a Linux test starts, and beside the folder
// its run's folder is made in; a canary missing or changed afterwards fails the test. The
// names and contents are the Windows side's (backslashes in the content), so either side takes
// the other's canaries as intact. Test threads; no shared state.
#pragma once

#include <string>
#include <vector>

// Plants the canaries in folder (a file, a read-only file, a folder with nested files, one of
// them read-only); planting again over intact canaries changes nothing.
void plant_posix_canaries(const std::string& folder);

// What is missing or changed among the canaries in folder, one line each; empty when every
// canary is as planted.
std::vector<std::string> posix_canary_damage(const std::string& folder);

// True for the names the canaries take in a folder (listings of a run's base skip them).
bool is_posix_canary_name(const std::string& name);
