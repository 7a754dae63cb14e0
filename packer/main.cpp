// torvel-pack: packs a main DLL and its files into one Windows executable (or an attached-
// data file), and lists or verifies what an executable carries.
//
// Exit status: 0 success; 1 refused (usage, input names, main library, damaged attached
// data found by --list/--verify); 2 reading, writing or linking failed, or interrupted.
#include <zstd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "packer/errors.h"
#include "packer/interrupt.h"
#include "packer/link.h"
#include "packer/mapped_file.h"
#include "packer/pack.h"
#include "packer/progress.h"
#include "packer/reader.h"
#include "packer/utf.h"

namespace {

using namespace torvel;

constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

const char* const help_footer = R"(
Records:
  Record 0 is the main library, named by its file name (or NAME from MAIN=NAME). It must be a
  64-bit Windows DLL (PE32+, x86-64) that exports run_code.
  --add DIR adds DIR's regular files recursively, named relative to DIR (below NAME with
  DIR=NAME); --add FILE adds one file under its file name, --add FILE=NAME under NAME.
  Names use '\' between components ('/' is turned into '\'). The other records follow the
  main library sorted by name, so the same inputs always give the same bytes.

Refused names: empty, absolute or drive-qualified, a leading separator, ':' or one of
  <>"|?* or a control character anywhere, '.' or '..' components, empty components, a
  trailing separator, components ending in a dot or space, reserved device names (CON PRN
  AUX NUL COM1-9 LPT1-9, with or without extension, any case), over 1023 UTF-16 units,
  file names that are not valid UTF-8. Two inputs whose names Windows sees as the same file
  (letter case ignored) are refused unless --allow-duplicates, which keeps the later one;
  a name used both as a file and as a directory is refused.
  A warning tells when a name could make the unpacked path too long under a typical
  100-unit temporary folder (over 259 units needs Windows' long paths; 4095 is the limit).

Compression: one zstd frame with a content checksum and a window sized to the data (at most
  128 MiB). The output depends only on the inputs and the level, not on --threads.

Linking: DIR/linker.txt names the linker, DIR/link.rsp lists its arguments one per line
  ("@DIR@" stands for DIR); the packer runs  LINKER -o OUT OBJECT ARGS...

Exit status: 0 success; 1 refused input or usage (also damaged data for --list/--verify);
  2 reading, writing or linking failed, or interrupted. Nothing is written unless all went
  well.
)";

void print_warning(const std::string& text) { std::fprintf(stderr, "torvel-pack: warning: %s\n", text.c_str()); }

int list_or_verify(const std::string& file_name, bool verify) {
  mapped_file file(file_name);
  const auto location = locate_attached_data(file.bytes());
  auto on_record = [&](const decoded_record& record) {
    if (!verify) {
      std::printf("%15llu  %s\n", static_cast<unsigned long long>(record.size), utf16_to_utf8(record.name).c_str());
    }
  };
  if (!verify) std::printf("%15s  %s\n", "size", "name");
  const auto summary = verify ? verify_attached_data(location.container, on_record, print_warning)
                              : decode_attached_data(location.container, on_record, print_warning);
  if (!location.length_known) {
    print_warning("no locator found; took the data from the first 'QOZ' header in " + location.where);
  } else if (summary.trailing_bytes > 0) {
    print_warning(std::to_string(summary.trailing_bytes) + " bytes after the last frame are never decoded");
  }
  std::printf("%s%zu records, %llu bytes (%s); attached data %llu bytes in %zu frame%s, window %s\n",
              verify ? "OK: " : "", summary.records, static_cast<unsigned long long>(summary.content_bytes),
              format_bytes(summary.content_bytes).c_str(),
              static_cast<unsigned long long>(summary.compressed_bytes + 3), summary.frames,
              summary.frames == 1 ? "" : "s", format_bytes(summary.largest_window).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "torvel-pack: packs a main DLL and its files into one Windows executable that unpacks and runs them.\n\n"
      "  torvel-pack -o APP.exe --main MAIN.dll [--add PATH[=NAME]]... [options]\n"
      "  torvel-pack -o DATA --payload-only --main MAIN.dll [--add PATH[=NAME]]... [options]\n"
      "  torvel-pack -o APP.exe --link-payload DATA [--launcher-dir DIR]\n"
      "  torvel-pack --list FILE | --verify FILE\n",
      "torvel-pack"};
  app.footer(help_footer);

  std::string output, main_arg, link_payload, list_file, verify_file, launcher_dir;
  std::vector<std::string> adds;
  int level = default_compression_level;
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  bool quiet = false, allow_duplicates = false, payload_only = false;

  app.add_option("-o,--output", output, "The file to write (an executable, or attached data with --payload-only)")
      ->type_name("FILE");
  app.add_option("--main", main_arg, "The main library (record 0): a 64-bit DLL exporting run_code")
      ->type_name("FILE[=NAME]");
  app.add_option("--add", adds, "A file or directory to pack, under NAME if given (repeatable)")
      ->type_name("PATH[=NAME]")
      ->allow_extra_args(false);
  app.add_option("--level", level, "zstd compression level (default 9: fast, within 20% of level 19's size)")
      ->type_name("N")
      ->check(CLI::Range(1, ZSTD_maxCLevel()));
  app.add_option("--threads", threads, "Compression threads (default: all cores); the output does not depend on it")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  app.add_flag("--quiet", quiet, "No progress and no summary line");
  app.add_flag("--allow-duplicates", allow_duplicates, "Let a later input replace an earlier one of the same name");
  app.add_flag("--payload-only", payload_only, "Write the attached data alone (\"QOZ\" and the zstd frame)");
  app.add_option("--link-payload", link_payload, "Link this attached-data file as it is, unchecked, into -o")
      ->type_name("FILE");
  app.add_option("--launcher-dir", launcher_dir,
                 "The launcher's link inputs (default: <torvel-pack's directory>/../lib/torvel)")
      ->type_name("DIR");
  auto* list_opt = app.add_option("--list", list_file, "Print the records of an executable or attached-data file")
      ->type_name("FILE");
  auto* verify_opt = app.add_option("--verify", verify_file, "Decode a file fully and check every rule of the format")
      ->type_name("FILE");
  list_opt->excludes(verify_opt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "torvel-pack: error: %s\nRun 'torvel-pack --help' for the options.\n", e.what());
    return exit_refused;
  }

  auto usage = [](const std::string& text) {
    std::fprintf(stderr, "torvel-pack: error: %s\nRun 'torvel-pack --help' for the options.\n", text.c_str());
    return exit_refused;
  };

  try {
    if (!list_file.empty() || !verify_file.empty()) {
      if (!output.empty() || !main_arg.empty() || !adds.empty() || !link_payload.empty() || payload_only) {
        return usage("--list and --verify take only the file to read");
      }
      const bool verify = !verify_file.empty();
      const std::string& name = verify ? verify_file : list_file;
      try {
        return list_or_verify(name, verify);
      } catch (const refused_error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "torvel-pack: %s: %s\n", name.c_str(), e.what());
        return exit_refused;
      }
    }

    if (output.empty()) return usage("no output file: give -o FILE");
    pack_options options;
    options.output = output;
    options.compression = {level, threads};
    options.allow_duplicates = allow_duplicates;
    options.payload_only = payload_only;
    options.progress = !quiet;
    options.launcher_dir = launcher_dir.empty() ? default_launcher_dir() : std::filesystem::path(launcher_dir);
    if (!link_payload.empty()) {
      if (!main_arg.empty() || !adds.empty() || payload_only) {
        return usage("--link-payload takes no --main, --add or --payload-only");
      }
      options.link_payload = link_payload;
    } else {
      if (main_arg.empty()) return usage("no main library: give --main MAIN.dll");
      options.main = parse_add_argument(main_arg);
      for (const auto& a : adds) options.adds.push_back(parse_add_argument(a));
    }

    install_interrupt_handlers();
    const auto result = pack(options, print_warning);
    if (!quiet) {
      if (options.link_payload) {
        std::fprintf(stderr, "torvel-pack: wrote %s: %s of attached data linked as is, %s\n", output.c_str(),
                     format_bytes(result.attached_bytes).c_str(), format_bytes(result.output_bytes).c_str());
      } else {
        const double ratio = result.stream_bytes
                                 ? 100.0 * static_cast<double>(result.attached_bytes) / static_cast<double>(result.stream_bytes)
                                 : 0;
        std::fprintf(stderr, "torvel-pack: wrote %s: %zu records, %s in, %s attached (%.1f%%), %s out, %.1f s\n",
                     output.c_str(), result.records, format_bytes(result.input_bytes).c_str(),
                     format_bytes(result.attached_bytes).c_str(), ratio, format_bytes(result.output_bytes).c_str(),
                     result.seconds);
      }
    }
    return 0;
  } catch (const refused_error& e) {
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_refused;
  } catch (const io_error& e) {
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_failed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_failed;
  }
}
