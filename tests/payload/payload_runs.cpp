/*
 * Runs packed executables in folders of their own and turns file trees into listings that tests
 * can compare. A listing comes from probe output, from a map of names and contents, or from a
 * folder on disk; the three builders fill the same map type with the same hash, so their results
 * can be compared directly. Each run registers its two folders in a shared list, which a
 * GoogleTest environment empties from disk after the last test, so they stay readable while tests
 * check the results.
 */
#include "tests/payload/payload_runs.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/text.h"

// Whole 4-byte words are appended and the surplus is cut: n = 5 generates 8 bytes and keeps 5. The
// spare 4 in the reservation covers that overshoot.
std::string pseudo_random(std::size_t n, std::uint32_t seed) {
    std::string out;
    out.reserve(n + 4);
    // Xorshift never leaves the state 0, so seed 0 would give only zero bytes; it yields the same
    // stream as seed 1.
    std::uint32_t x = seed == 0 ? 1 : seed;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
    }
    out.resize(n);
    return out;
}

std::uint64_t fnv1a64(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Without the cast, a negative char would be sign-extended and flip the upper 56 bits of the
    // hash too.
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return hash;
}

namespace {

std::string printable(const std::wstring& name) {
    std::string out;
    for (wchar_t c : name) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "<%04x>", static_cast<unsigned>(c));
            out += code;
        }
    }
    // Keeps the first 60 and last 50 characters of a long name; a cut may fall inside a <xxxx>
    // code.
    if (out.size() > 120) out = out.substr(0, 60) + "..." + out.substr(out.size() - 50);
    return out;
}

// A function-local static is built on first use, so the list does not depend on initialization
// order between source files.
std::vector<std::wstring>& directories_to_remove() {
    static std::vector<std::wstring> directories;
    return directories;
}

class remove_scratch_directories : public ::testing::Environment {
  public:
    void TearDown() override {
        for (const std::wstring& directory : directories_to_remove()) remove_tree(directory);
    }
};

// The initializer registers the environment before main, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership, so the object must not be deleted here.
[[maybe_unused]] ::testing::Environment* const scratch_cleanup =
    ::testing::AddGlobalTestEnvironment(new remove_scratch_directories);

}  // namespace

tree_listing parse_listing(const std::string& output) {
    tree_listing listing;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline still counts; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("dir ", 0) == 0) {
            listing[from_hex_units(line.substr(4))] = listed_entry{true, 0, 0};
        } else if (line.rfind("file ", 0) == 0) {
            // For "file N 12 ff", a is 6 and b is 9, giving name N, size 12 and hash 255. A size
            // or hash that is no number makes std::stoull throw.
            std::size_t a = line.find(' ', 5);
            std::size_t b = line.find(' ', a + 1);
            listing[from_hex_units(line.substr(5, a - 5))] =
                listed_entry{false, std::stoull(line.substr(a + 1, b - a - 1)),
                             std::stoull(line.substr(b + 1), nullptr, 16)};
        }
    }
    return listing;
}

tree_listing expected_tree(const std::map<std::wstring, std::string>& files) {
    tree_listing listing;
    for (const auto& [name, content] : files) {
        listing[name] = listed_entry{false, content.size(), fnv1a64(content)};
        // Each backslash ends one parent: a\b\c.txt adds a and a\b.
        for (std::size_t cut = name.find(L'\\'); cut != std::wstring::npos;
             cut = name.find(L'\\', cut + 1)) {
            listing[name.substr(0, cut)] = listed_entry{true, 0, 0};
        }
    }
    return listing;
}

std::string listing_difference(const tree_listing& expected, const tree_listing& actual) {
    std::string out;
    for (const auto& [name, entry] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            out += "missing " + printable(name) + "\n";
        } else if (!(found->second == entry)) {
            // Equal sizes in this message mean that the hash or the entry kind differs.
            out += "differs " + printable(name) + ": size " + std::to_string(found->second.size) +
                   ", expected " + std::to_string(entry.size) + "\n";
        }
    }
    for (const auto& [name, entry] : actual) {
        if (expected.find(name) == expected.end()) out += "unexpected " + printable(name) + "\n";
    }
    return out;
}

tree_listing list_folder(const std::wstring& root) {
    tree_listing listing;
    for (const auto& [name, size] : list_tree(root)) {
        std::string content = read_file_bytes(root + L"\\" + name);
        listing[name] = listed_entry{false, content.size(), fnv1a64(content)};
        for (std::size_t cut = name.find(L'\\'); cut != std::wstring::npos;
             cut = name.find(L'\\', cut + 1)) {
            listing[name.substr(0, cut)] = listed_entry{true, 0, 0};
        }
    }
    // Directories with nothing below them.
    std::vector<std::pair<std::wstring, std::wstring>> pending{{root, L""}};
    while (!pending.empty()) {
        // Copies the pair, because pop_back destroys the element. The prefix is the path relative
        // to root with a trailing backslash, empty for root itself.
        auto [directory, prefix] = pending.back();
        pending.pop_back();
        for (const auto& [name, is_directory] : list_directory(directory)) {
            if (!is_directory) continue;
            listing[prefix + name] = listed_entry{true, 0, 0};
            pending.emplace_back(directory + L"\\" + name, prefix + name + L"\\");
        }
    }
    return listing;
}

const std::string& probe_library_bytes() {
    static const std::string bytes = read_file_bytes(build_artifact(L"fixtures/probe.dll"));
    return bytes;
}

std::wstring scratch_directory(const std::wstring& label) {
    std::wstring directory = make_fresh_directory(label);
    directories_to_remove().push_back(directory);
    return directory;
}

packed_run run_packed(const std::wstring& program, const std::wstring& actions,
                      process_options options) {
    packed_run run;
    run.temp = scratch_directory(L"payload_temp");
    run.cwd = scratch_directory(L"payload_cwd");
    // The caller's own settings stay; the probe's actions are always these.
    options.environment.erase(L"TORVEL_TEST_PROBE");
    for (auto& [name, value] : isolated_run(run.temp, actions).environment) {
        options.environment.try_emplace(name, value);
    }
    options.current_directory = run.cwd;
    // The default timeout counts as "not set", so a caller who passes that very value also gets 60
    // seconds.
    if (options.timeout_ms == process_options{}.timeout_ms) options.timeout_ms = 60000;
    run.result = run_process(program, {program}, options);
    run.temp_entries = list_directory(run.temp);
    run.cwd_entries = list_directory(run.cwd);
    return run;
}

// The runtime's standard streams are in text mode: each "\n" goes out as "\r\n".
packed_run run_fixture(const std::wstring& fixture, const std::wstring& actions,
                       process_options options) {
    return run_packed(build_artifact(L"tests/payload/" + fixture + L".exe"), actions, options);
}

std::string open_failure(const std::wstring& path) {
    return "Error, failed to open '" + narrow(path) + "' for writing.\r\n";
}

std::string plain_report(const std::string& message) { return message + "\r\n"; }
