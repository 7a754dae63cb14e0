// Starting the child and waiting for it. Parent role, main thread.
#pragma once

#include <cstdint>

// Publishes TORVEL_ONEFILE_DIRECTORY and TORVEL_ORIGINAL_ARGV0, starts the own
// executable as the child with the rebuilt command line, waits for it and returns
// its exit code (1 when it can't be read). A failed start ends the run with
// fatal_launch_failed.
std::uint32_t launch_child();
