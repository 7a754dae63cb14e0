#include "tests/support/console_events.h"

#include <windows.h>

#include <sstream>

#include "tests/support/files.h"
#include "tests/support/probe_runs.h"

driven_run drive(const std::wstring& executable, int events, const std::wstring& trigger,
                 const std::wstring& temp, const std::wstring& actions) {
    process_options options = isolated_run(temp, actions);
    options.new_console = true;
    std::wstring helper = build_artifact(L"bin/child_helper.exe");
    driven_run run;
    // Under Wine a run that made a window (--progress) has Wine start its desktop process,
    // which ends some seconds later; the driver's start of the next executable while it ends
    // fails with ERROR_INTERNAL_ERROR (1359; 1 run of 301 in the stop soak's progress mode).
    // Nothing of the executable ran then: it is started again, at most 10 times 1 s apart.
    for (int attempt = 0;; ++attempt) {
        run.driver = run_process(
            helper, {helper, L"console-events", executable, std::to_wstring(events), trigger},
            options);
        if (run.driver.out.rfind("launch-failed 1359", 0) != 0 || attempt == 10) break;
        Sleep(1000);
    }
    std::istringstream lines(run.driver.out);
    std::string key;
    while (lines >> key) {
        if (key == "child") {
            std::string id;
            lines >> id;
            run.child_at_event = id != "none";
        } else if (key == "child-exit") {
            lines >> std::hex >> run.child_exit >> std::dec >> run.child_ended_ms;
        } else if (key == "launcher-exit") {
            unsigned long long ms = 0;
            lines >> std::hex >> run.launcher_exit >> std::dec >> ms;
            run.launcher_ended = true;
        } else {
            std::string rest;
            std::getline(lines, rest);
        }
    }
    return run;
}
