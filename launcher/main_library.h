// The child role's hand-over to the application's main library.
#pragma once

// Loads main_library_path (its own directory, the target directory and System32
// searched for its dependencies) and returns what its run_code returns. A failed
// load or a missing run_code ends the run with a fatal report. parent_may_stop (the child
// role): when the parent's stop has begun by the time the library is loaded, the process
// ends with interrupted_status instead, run_code never called.
int run_main_library(int argument_count, wchar_t** arguments, bool parent_may_stop);
