/*
 * Reads the name list from the build directory through build_artifact and splits each entry at its
 * first tab, so a record name may itself contain tabs.
 */
#include "tests/support/hostile_names.h"

#include <sstream>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/process.h"

std::vector<std::pair<std::wstring, std::wstring>> hostile_names() {
    std::wstring path = build_artifact(L"tests/support/hostile_names.txt");
    if (!file_exists(path)) throw std::runtime_error("no " + narrow(path));
    std::istringstream lines(read_file_bytes(path));
    std::vector<std::pair<std::wstring, std::wstring>> names;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t tab = line.find('\t');
        // Blank lines, lines starting with # and lines without a tab are skipped without an error.
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        names.emplace_back(widen(line.substr(0, tab)), widen(line.substr(tab + 1)));
    }
    return names;
}
