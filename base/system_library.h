// The system's libraries and entry points looked up at run time: the launcher imports only
// what every start needs, and looks up the rest where it is used (user32 and gdi32 for a
// window or a message box, ntdll's calls that MinGW's import libraries lack or that a lookup
// keeps out of the imports). No state; any thread.
#pragma once

#include <windows.h>

// The entry point name of library as a Function pointer; null when library is null or lacks it.
template <typename Function>
Function look_up(HMODULE library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// ntdll's entry point name (ntdll is in every process).
template <typename Function>
Function from_ntdll(const char* name) {
    return look_up<Function>(GetModuleHandleW(L"ntdll.dll"), name);
}

// Loads a system library from System32 only, as every library the launcher loads: a plain
// LoadLibraryW looks in the executable's folder first, where anything may lie beside a
// downloaded executable. Null when it can't be loaded.
inline HMODULE load_system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// user32, loaded only where a window or a message box is about to be made (the progress window,
// the end of the session's window, a fatal report's box): the launcher does not import it, since
// its start-up (with gdi32 behind it, and under Wine the desktop process) costs a run that never
// needs it. Null when it can't be loaded.
inline HMODULE load_user32() { return load_system_library(L"user32.dll"); }

// True under Wine: its ntdll exports wine_get_version, Windows' does not.
inline bool running_under_wine() {
    static const bool wine = from_ntdll<void (*)()>("wine_get_version") != nullptr;
    return wine;
}
