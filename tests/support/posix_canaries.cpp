/*
 * Plants a fixed set of files in a folder and later reports which of them are missing, rewritten
 * or changed in mode. Both steps walk the same table and derive the expected content from each
 * path, so a new table entry is planted and checked alike. Nothing is remembered between the
 * calls.
 */
#include "tests/support/posix_canaries.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

struct canary {
    const char* path;  // relative to the guarded folder
    bool read_only;
};

// An entry in a further folder also needs a mkdir in plant_posix_canaries.
const canary canary_files[] = {
    {"torvel_canary.txt", false},
    {"torvel_canary_read_only.txt", true},
    {"torvel_canary_folder/inner.txt", false},
    {"torvel_canary_folder/nested/deeper.txt", true},
};

// For inner.txt this gives "canary torvel_canary_folder\inner.txt" and a line break.
std::string canary_content(const char* path) {
    std::string content = std::string("canary ") + path + "\n";
    for (char& c : content) {
        if (c == '/') c = '\\';
    }
    return content;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void plant_posix_canaries(const std::string& folder) {
    // Parent before child; when a folder is already there, mkdir just fails and planting goes on.
    mkdir((folder + "/torvel_canary_folder").c_str(), 0755);
    mkdir((folder + "/torvel_canary_folder/nested").c_str(), 0755);
    for (const auto& c : canary_files) {
        const std::string path = folder + "/" + c.path;
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            read_all(path) == canary_content(c.path)) {
            continue;
        }
        // A read-only canary with wrong content must become writable before it can be rewritten.
        chmod(path.c_str(), 0644);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << canary_content(c.path);
        if (c.read_only) chmod(path.c_str(), 0444);
    }
}

std::vector<std::string> posix_canary_damage(const std::string& folder) {
    std::vector<std::string> damage;
    for (const auto& c : canary_files) {
        const std::string path = folder + "/" + c.path;
        struct stat status {};
        // lstat doesn't follow links, so a symbolic link put in a canary's place counts as
        // missing.
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            damage.push_back("canary missing: " + path);
        } else if (read_all(path) != canary_content(c.path)) {
            damage.push_back("canary changed: " + path);
        } else if (((status.st_mode & 0222) == 0) != c.read_only) {
            damage.push_back("canary changed its mode: " + path);
        }
    }
    return damage;
}

bool is_posix_canary_name(const std::string& name) { return name.rfind("torvel_canary", 0) == 0; }
