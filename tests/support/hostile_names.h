// The hostile record names of tests/support/hostile_names.txt, the one list that the
// fixtures (tests/robustness/fixtures.py) and the tests that expect each name refused
// share. Any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

// (fixture name, record name) in the order of the list; throws when the copy in the
// build directory can't be read.
std::vector<std::pair<std::wstring, std::wstring>> hostile_names();
