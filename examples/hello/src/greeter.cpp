// greeter.dll: a plugin of the example application, shipped in plugins\.
#include <string>

extern "C" __declspec(dllexport) const wchar_t* greet(const wchar_t* name) {
    static std::wstring text;
    text = L"Hello, " + std::wstring(name) + L"!";
    return text.c_str();
}
