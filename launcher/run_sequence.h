// The order of the whole run: the role and the mode are chosen here, and each mode is its
// own short sequence of steps: the cached run (cache/cached_run.h), the default mode's
// parent and its child. In each, the entry is the main library or, when the executable
// was packed with --run, a program (launcher/program_entry.h).
#pragma once

// True when TORVEL_ONEFILE_PARENT names a live process that runs this same
// executable file: the child role. Every failed check means the parent role.
bool detect_child_role();

// Parent role: removes the time and random variables so that fresh ones are
// computed, and publishes the own process id in TORVEL_ONEFILE_PARENT.
void prepare_parent_environment();

// The run from the runtime library's arguments to the exit status: the role
// (detect_child_role), then the cached run when it can be used, else the default mode's
// parent or child. The default mode's parent runs on a thread of its own, watched by the stop
// (supervise/stop.h), while the main thread waits.
int run_launcher(int argument_count, wchar_t** arguments);
