// Console control events sent to a running executable. child_helper.exe runs on a console
// of its own, starts the executable on it (same console, same process group), waits for a
// moment of the run (its trigger) and sends Ctrl+C to its console with
// GenerateConsoleCtrlEvent; the system then calls the handlers of every process on it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/process.h"

// What the driver saw. A missing value stays at its initial one.
struct driven_run {
    process_result driver;
    bool child_at_event = false;
    std::uint32_t child_exit = 0xFFFFFFFF;
    unsigned long long child_ended_ms = 0;
    std::uint32_t launcher_exit = 0xFFFFFFFF;
    bool launcher_ended = false;
};

// Runs executable under child_helper.exe with events Ctrl+Cs sent at trigger ("file=PATH":
// once PATH exists; "delay=MS"; "entry=DIR|NAME": once DIR holds an entry NAME in a
// subfolder), the probe's actions set and TEMP at temp.
driven_run drive(const std::wstring& executable, int events, const std::wstring& trigger,
                 const std::wstring& temp, const std::wstring& actions);

// The system's status for a program ended by Ctrl+C, which the launcher gives a run whose
// child did not end by itself within its grace.
inline constexpr std::uint32_t interrupted_status_code = 0xC000013A;
