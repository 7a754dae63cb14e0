// Starting the child and waiting for it. Parent role, main thread.
#pragma once

#include <cstdint>

// The status returned when a console event asked the parent to stop before the
// child was started: the system's status for an end by Ctrl+C.
inline constexpr std::uint32_t interrupted_status = 0xC000013A;

// Publishes TORVEL_ONEFILE_DIRECTORY and TORVEL_ORIGINAL_ARGV0, starts the own
// executable as the child with the rebuilt command line, waits for it and returns
// its exit code (1 when it can't be read). A failed start ends the run with
// fatal_launch_failed; no child is started once a console event has asked the
// parent to stop (interrupted_status).
std::uint32_t launch_child();
