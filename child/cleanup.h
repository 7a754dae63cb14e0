// The parent's clean-up: make sure the child is gone, then remove the target
// directory; run by the main thread after the child ended and by the console
// control handler on the system's handler threads.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr DWORD child_grace_ms = 5000;
inline constexpr UINT child_terminate_code = 0;
inline constexpr int delete_retry_limit = 20;
inline constexpr DWORD delete_retry_delay_ms = 100;

// The child's process handle, or null. The main thread stores it after the launch
// (publish_child_process) and closes it after its own wait (release_child_process);
// a clean-up borrows it for its bounded wait and termination and never closes it.
extern HANDLE child_process_handle;

void publish_child_process(HANDLE process);

// The child is started between these two calls, under the lock that guards its
// handle, so that a console event either finds the handle (and gives the child its
// grace and termination) or keeps the child from being started at all.
// begin_child_launch returns false, holding nothing, once a console event has
// asked the parent to stop; finish_child_launch stores process (null when the start
// failed) and lets the handlers in.
bool begin_child_launch();
void finish_child_launch(HANDLE process);
// Waits until no clean-up is still using the handle, closes it and empties the slot.
void release_child_process();

// The child step alone: wait up to child_grace_ms for the child, else terminate it.
void shutdown_cleanup_child_step();

// Child step (wait up to child_grace_ms, else terminate with child_terminate_code),
// then, once unpacking has started, removal of the target directory with up to
// delete_retry_limit further attempts. Silent; safe on several threads at once.
void shutdown_cleanup();

// Notes that the parent must stop (no child is started from then on), then runs
// shutdown_cleanup for Ctrl+C, Ctrl+Break, close, log-off and shutdown, and
// always returns FALSE so that the system's default handling ends the process.
BOOL WINAPI console_control_handler(DWORD event);
