// hello.dll: the main library of the example application. The launcher calls
// run_code with the program's arguments (argument 0 is the executable's full path)
// and the path of this library inside the unpacked folder.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::wstring& text) {
    // UTF-8 to whatever standard output is: a console, a pipe or a file.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    bytes += '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

std::wstring folder_of(const wchar_t* path) {
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\'));
}

std::wstring read_text(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"(missing " + path + L")";
    std::string bytes(4096, '\0');
    DWORD n = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(file);
    bytes.resize(n);
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    std::wstring text(bytes.size(), L'\0');
    text.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            static_cast<int>(text.size()))));
    return text;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv,
                                              const wchar_t* main_library) {
    std::wstring home = folder_of(main_library);
    say(read_text(home + L"\\data\\greeting.txt"));

    // The plugin ships in a subfolder; its own directory is searched for what it needs.
    HMODULE plugin =
        LoadLibraryExW((home + L"\\plugins\\greeter.dll").c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    using greet_fn = const wchar_t* (*)(const wchar_t*);
    auto greet =
        plugin
            ? reinterpret_cast<greet_fn>(reinterpret_cast<void*>(GetProcAddress(plugin, "greet")))
            : nullptr;
    if (greet == nullptr) {
        say(L"hello: the greeter plugin could not be loaded");
        return 1;
    }
    for (int i = 1; i < argc; ++i) say(greet(argv[i]));
    if (argc <= 1) say(greet(L"world"));
    say(L"(running from " + home + L")");
    return argc - 1;  // the exit code: how many people were greeted
}
