// Raises one fatal report, chosen by the arguments, so that a test can watch the
// streams and the exit status of a real process:
//   plain <message> | system <message> <code> | report <message> <code>
//   open <path> | spec <spec> | decode | header | memory | handler | entry
//   no-main | unpack <code> | launch <code> | load <code> | abnormal | last-error <code>
// Codes are unsigned decimal. "report" and "last-error" return: "returned" (and the
// code that last_error read) on standard output, exit status 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "base/fatal.h"
#include "tests/support/text.h"

namespace {

std::uint32_t code_of(const wchar_t* text) {
    return static_cast<std::uint32_t>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    std::wstring command = argv[1];
    std::string message = argc >= 3 ? utf8(argv[2]) : std::string();
    if (command == L"plain" && argc == 3) fatal_error(message.c_str());
    if (command == L"system" && argc == 4) fatal_system_error(message.c_str(), code_of(argv[3]));
    if (command == L"report" && argc == 4) {
        report_system_error(message.c_str(), code_of(argv[3]));
        std::printf("returned\n");
        return 0;
    }
    if (command == L"open" && argc == 3) fatal_open_failed(argv[2]);
    if (command == L"spec" && argc == 3) fatal_spec_failed(argv[2]);
    if (command == L"decode") fatal_decode_failed();
    if (command == L"header") fatal_header_missing();
    if (command == L"memory") fatal_out_of_memory();
    if (command == L"handler") fatal_handler_failed();
    if (command == L"entry") fatal_entry_point_missing();
    if (command == L"no-main") fatal_no_main_library();
    if (command == L"load" && argc == 3) fatal_load_failed(code_of(argv[2]));
    if (command == L"unpack" && argc == 3) fatal_unpack_failed(code_of(argv[2]));
    if (command == L"launch" && argc == 3) fatal_launch_failed(code_of(argv[2]));
    if (command == L"abnormal") abnormal_end();
    if (command == L"last-error" && argc == 3) {
        SetLastError(code_of(argv[2]));
        std::uint32_t code = last_error();
        std::printf("returned %lu\n", static_cast<unsigned long>(code));
        return 0;
    }
    std::fprintf(stderr, "launcher_driver: unknown command\n");
    return 100;
}
