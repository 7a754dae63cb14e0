// Random argument vectors for the tests of quoting and splitting: each argument a
// concatenation of pieces. Any thread; the generator is the caller's.
#pragma once

#include <random>
#include <string>
#include <vector>

// Up to max_count - 1 arguments of up to max_length - 1 pieces each (0 pieces: an
// empty argument).
std::vector<std::wstring> random_arguments(std::mt19937& random,
                                           const std::vector<std::wstring>& pieces,
                                           std::size_t max_count, std::size_t max_length);
