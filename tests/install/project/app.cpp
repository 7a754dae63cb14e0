#include <windows.h>

#include <string>

// Exits with 40 + the number of arguments when docs\note.txt was unpacked beside it.
extern "C" __declspec(dllexport) int run_code(int argc, wchar_t**, const wchar_t* library) {
    std::wstring note = library;
    note = note.substr(0, note.find_last_of(L'\\')) + L"\\docs\\note.txt";
    return GetFileAttributesW(note.c_str()) == INVALID_FILE_ATTRIBUTES ? 1 : 40 + argc - 1;
}
