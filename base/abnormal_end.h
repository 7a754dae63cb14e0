// The abnormal end: the process ends at once, without a message, exit handlers or error
// dialogs, after the parent's clean-up when the main thread ends so. Below every other unit of
// the launcher (the bounded copy ends with it); any thread. State: the clean-up and its thread,
// written once by the main thread before any report can be raised, read by whichever thread
// ends abnormally.
#pragma once

// Ends the process at once without a message and without exit handlers. The status
// is never 2: the system's fail-fast status where the system offers fail-fast,
// otherwise 3.
[[noreturn]] void abnormal_end();

// The parent's clean-up, run first by an abnormal end on the thread that registered it
// (the main thread), so that crafted attached data (a record name past its limit) leaves
// no folder behind; the status stays the abnormal end's. Registered once, before any
// report can be raised; an abnormal end inside the clean-up itself ends at once.
void clean_up_before_abnormal_end(void (*cleanup)());
