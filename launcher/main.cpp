#include <windows.h>

#include <cstdlib>

#include "launcher/run_sequence.h"

// The runtime library splits the command line without wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run_launcher(__argc, __wargv); }
