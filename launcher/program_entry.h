// The run of an executable whose record 0 is a program, not a main library
// (locator_flag_program_entry, payload/attached_data_format.h): wherever the launcher would
// start a second copy of itself or load the main library, it starts the program instead.
// Main thread only.
#pragma once

#include <cstdint>

// Parent role, default mode, once the records are unpacked: makes the unpacked program
// (main_library_path) the image that launch_child starts, so that the program itself is the
// child, with the child's command line (its own full path as argument 0, then the user's
// arguments), environment, standard handles, job and stops.
void choose_program_as_child();

// A run that removes nothing, from a folder that another run owns or that stays: the cached
// run (parent role, the cached folder) and the child role (a program that started its packed
// executable again, the parent's folder). Starts the program at main_library_path as this
// process's child, as choose_program_as_child does, with the same stops on console events
// (its grace, then termination), and returns its exit code; nothing is deleted, also on a
// stop.
std::uint32_t run_program_without_cleanup();
