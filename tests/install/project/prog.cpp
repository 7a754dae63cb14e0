#include <windows.h>

#include <string>

// A program laid out as bin\prog.exe beside lib\: exits with 43 when ..\lib\m.txt (seen from
// its own folder) was unpacked, with 1 otherwise.
int main() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return 2;
    std::wstring data = self;
    data = data.substr(0, data.find_last_of(L'\\')) + L"\\..\\lib\\m.txt";
    return GetFileAttributesW(data.c_str()) == INVALID_FILE_ATTRIBUTES ? 1 : 43;
}
