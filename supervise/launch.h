// Starting the child and waiting for it. Parent role, the run thread (supervise/stop.h).
#pragma once

#include <cstdint>

// Keeps this process's standard handles (input, output, error) for the child. Main
// thread, once, first thing, before any other thread of the launcher starts: the session-end
// and progress windows' threads empty the process's standard handles for a moment
// (supervise/session_end.cpp).
void remember_standard_handles();

// Publishes TORVEL_ONEFILE_DIRECTORY and TORVEL_ORIGINAL_ARGV0, starts the own
// executable as the child with the rebuilt command line, waits for it and returns
// its exit code (1 when it can't be read). The child's standard handles are the ones
// remember_standard_handles kept. The child runs in a job that ends it when
// the parent ends, and that the processes it starts leave. A launcher without a console
// starts it without one (a console program would otherwise get a console of its own). The
// child is created suspended and handed to the stop (publish_child, supervise/stop.h) before
// any of its code runs: once a stop has begun it is terminated unrun, and the run thread parks.
// A failed start ends the run with fatal_launch_failed.
std::uint32_t launch_child();
