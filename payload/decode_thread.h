// What the reader's decoding thread needs of the system (payload/attached_data_reader.cpp runs
// it while the writing thread writes): a thread, and one lock with two conditions for the ring
// of decoded windows between them. Each system defines these once: Windows in
// payload/decode_thread_windows.cpp, Linux in linux/decode_thread.cpp. The reader owns the ring;
// decode_ring_lock guards its counts and flags.
#pragma once

// Starts the decoding thread running body. False when it can't be started (the reader then
// decodes on the writing thread, as without a thread).
bool start_decode_thread(void (*body)());

// Waits at most bound_ms for the decoding thread to end; true when it has ended (its resources
// are released).
bool join_decode_thread(unsigned bound_ms);

void lock_decode_ring();
void unlock_decode_ring();

// With the lock held: waits until woken for event, or at most bound_ms (the caller checks its
// condition again either way), and holds the lock again when it returns.
enum class ring_event { data, room };
void wait_decode_ring(ring_event event, unsigned bound_ms);
void wake_decode_ring(ring_event event);
