// What the payload tests share: the fixtures' contents restated on this side, the
// probe's tree listing, and runs of packed fixtures in temporary folders of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/process.h"

// pseudo_random() of tests/tools/payload_builder.py: xorshift32 words, little-endian.
std::string pseudo_random(std::size_t n, std::uint32_t seed);
std::uint64_t fnv1a64(const std::string& bytes);

// One entry of the probe's "list" action (directories have size and hash 0).
struct listed_entry {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const listed_entry&) const = default;
};
using tree_listing = std::map<std::wstring, listed_entry>;

// The "dir" and "file" lines of the probe's output; other lines are skipped.
tree_listing parse_listing(const std::string& output);
// The files named, with their contents, and every directory their names imply.
tree_listing expected_tree(const std::map<std::wstring, std::string>& files);
// A readable difference of two listings, empty when they are equal.
std::string listing_difference(const tree_listing& expected, const tree_listing& actual);
// A listing of a folder read from this side (sizes and hashes of the files).
tree_listing list_folder(const std::wstring& root);

// The bytes of the probe main library that the fixtures carry.
const std::string& probe_library_bytes();

struct packed_run {
    process_result result;
    std::wstring temp;                          // TEMP and TMP of the run, made empty for it
    std::wstring cwd;                           // its current directory, made empty for it
    std::map<std::wstring, bool> temp_entries;  // what temp holds after the run
    std::map<std::wstring, bool> cwd_entries;   // what cwd holds after the run
};

// Runs program (a packed executable) with TORVEL_TEST_PROBE set to actions (unset when
// empty), no inherited TORVEL_ONEFILE_ variables, and TEMP, TMP and the current
// directory pointing at fresh folders (variables set in options take precedence). The
// folders are removed when the program ends.
packed_run run_packed(const std::wstring& program, const std::wstring& actions = L"",
                      process_options options = {});
// run_packed with tests/payload/<fixture>.exe.
packed_run run_fixture(const std::wstring& fixture, const std::wstring& actions = L"",
                       process_options options = {});

// A fresh folder that is removed when the program ends.
std::wstring scratch_directory(const std::wstring& label);

// "Error, failed to open '<path>' for writing." as the launcher writes it.
std::string open_failure(const std::wstring& path);
// A plain fatal message as the launcher writes it on standard output.
std::string plain_report(const std::string& message);
