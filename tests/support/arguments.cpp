/*
 * Draws the count, lengths and pieces from the caller's generator in a fixed order, so an equally
 * seeded one repeats the arguments.
 */
#include "tests/support/arguments.h"

std::vector<std::wstring> random_arguments(std::mt19937& random,
                                           const std::vector<std::wstring>& pieces,
                                           std::size_t max_count, std::size_t max_length) {
    std::vector<std::wstring> arguments;
    // max_count must not be 0; 3 gives 0, 1 or 2 arguments.
    std::size_t count = random() % max_count;
    for (std::size_t i = 0; i < count; ++i) {
        std::wstring argument;
        std::size_t length = random() % max_length;
        for (std::size_t j = 0; j < length; ++j) argument += pieces[random() % pieces.size()];
        arguments.push_back(argument);
    }
    return arguments;
}
