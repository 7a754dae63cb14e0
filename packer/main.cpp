// torvel-pack: packs a main DLL, or a program, and its files into one Windows executable (or
// an attached-data file), and lists or verifies what an executable carries. The launcher image is inside
// it; no other program runs.
//
// Exit status: 0 success; 1 refused (usage, input names, main library, damaged attached
// data found by --list/--verify); 2 reading or writing failed, or interrupted.
#include <zstd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "packer/errors.h"
#include "packer/interrupt.h"
#include "packer/launcher_image.h"
#include "packer/mapped_file.h"
#include "packer/pack.h"
#include "packer/progress.h"
#include "packer/reader.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using namespace torvel;

constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

// Printed below the option list by --help. It is a raw string, so backslashes and quotes stand as
// typed, and the text must not contain a closing parenthesis directly followed by a quote, which
// would end it. The limits and rules it states are plain text: a change to them in the code has to
// be repeated here by hand.
const char* const help_footer = R"(
Records:
  Record 0 is the main library, named by its file name (or NAME from MAIN=NAME). It must be a
  64-bit Windows DLL (PE32+, x86-64) that exports run_code. Met again in an added folder
  under the same name, it is not added a second time.
  --run PROGRAM[=NAME] instead of --main: record 0 is a program, a 64-bit Windows executable
  (PE32+, x86-64, GUI or console subsystem). The launcher unpacks and starts it as its child
  and ends with its exit code. The executable gets the program's subsystem unless --console
  or --gui is given. Met again in an added folder, it is not added a second time either.
  --add DIR adds DIR's regular files recursively, named relative to DIR (below NAME with
  DIR=NAME); --add FILE adds one file under its file name, --add FILE=NAME under NAME.
  A symbolic link to a file is packed as that file (a warning names links that lead out of
  DIR); links to directories are skipped. An output inside an added folder is left out when
  it is an executable torvel-pack wrote, and refused when it is any other file there.
  With --run, a warning names the DLLs the program imports that are neither packed beside it
  nor part of Windows (they may be on the user's PATH).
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

The executable: the launcher image inside torvel-pack (see --version) with the attached data
  as its last section; no linker or other program runs.

Exit status: 0 success; 1 refused input or usage (also damaged data for --list/--verify);
  2 reading or writing failed, or interrupted. Nothing is written unless all went well.
)";

// What the command line asks for.
struct command_line {
  // Packing is the default: a command line without --version, --list or --verify ends up there,
  // and an empty one is then refused for its missing output file.
  enum class job { pack, list, verify, version } what = job::pack;
  std::string file;  // --list / --verify
  pack_options pack;
};

// A command line that contradicts itself or lacks something. It is not a std::exception and only
// the first try block of run() catches it, so it may be thrown only while the command line is
// parsed. Unlike a refused_error, it is reported with the hint to run --help.
struct usage_error {
  std::string text;
};

// Also handed to pack() and the decoding functions as their warning callback. It writes to
// standard error, so the listing on standard output stays free of warnings.
void print_warning(const std::string& text) { std::fprintf(stderr, "torvel-pack: warning: %s\n", text.c_str()); }

// Returns the exit status, so that a handler can report and return in one statement.
int usage(const std::string& text) {
  std::fprintf(stderr, "torvel-pack: error: %s\nRun 'torvel-pack --help' for the options.\n", text.c_str());
  return exit_refused;
}

// The options as given, before they are checked against each other.
struct given_options {
  // An empty string stands for an option that was not given, here and in the strings below; only
  // the two folder specs have flags of their own to tell the cases apart.
  std::string output, main_arg, run_arg, attach_payload, list_file, verify_file, launcher_image, depfile;
  std::vector<std::string> adds, version_strings;
  std::string icon, cache_name, unpack_dir, cache_dir, splash;
  bool unpack_dir_given = false, cache_dir_given = false;  // given empty, a spec is refused as one
  bool show_progress = false, progress_closed_by_app = false;
  int level = default_compression_level;
  // hardware_concurrency() may return 0 when the count is unknown; the maximum turns that into 1
  // thread, while a count of 8 stays 8.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool quiet = false, allow_duplicates = false, payload_only = false, version = false, console = false, gui = false,
       cache = false, error_dialog = false;
};

// What goes into the records: the output, record 0 and the added files.
void add_input_options(CLI::App& app, given_options& g) {
  app.add_option("-o,--output", g.output, "The file to write (an executable, or attached data with --payload-only)")
      ->type_name("FILE");
  app.add_option("--main", g.main_arg, "The main library (record 0): a 64-bit DLL exporting run_code")
      ->type_name("FILE[=NAME]");
  app.add_option("--run", g.run_arg,
                 "The program (record 0) instead of a main library: a 64-bit executable, started as the child")
      ->type_name("FILE[=NAME]");
  // An option stored in a vector would otherwise take all the values that follow it. With extra
  // arguments off, each --add takes one, so "--add a b" is a usage error instead of two inputs.
  app.add_option("--add", g.adds, "A file or directory to pack, under NAME if given (repeatable)")
      ->type_name("PATH[=NAME]")
      ->allow_extra_args(false);
}

void add_compression_options(CLI::App& app, given_options& g) {
  // The upper bound is asked of the zstd library that is linked in. A level outside the range
  // fails in the parser and ends as a usage error, before any input is opened.
  app.add_option("--level", g.level, "zstd compression level (default 9: fast, within 20% of level 19's size)")
      ->type_name("N")
      ->check(CLI::Range(1, ZSTD_maxCLevel()));
  app.add_option("--threads", g.threads, "Compression threads (default: all cores); the output does not depend on it")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
}

// How the executable presents itself: its subsystem, icon and version information.
void add_identity_options(CLI::App& app, given_options& g) {
  app.add_flag("--console", g.console,
               "Build a console-subsystem executable (command-line applications: it shares the console and "
               "cmd waits for it); default: a GUI-subsystem executable, or the subsystem of the --run program");
  app.add_flag("--gui", g.gui, "Build a GUI-subsystem executable, also for a console program given with --run");
  app.add_option("--icon", g.icon, "The application's icon instead of the launcher's")->type_name("FILE.ico");
  // Takes one KEY=VALUE each time, like --add. The strings are only collected here;
  // pack_options_from splits and checks them through add_version_string.
  app.add_option("--version-info", g.version_strings,
                 "Version information shown in the file's properties (repeatable): CompanyName, FileDescription, "
                 "FileVersion, InternalName, LegalCopyright, OriginalFilename, ProductName, ProductVersion, "
                 "Comments, LegalTrademarks, PrivateBuild, SpecialBuild; FileVersion and ProductVersion of the "
                 "form a.b.c.d also set the numeric versions")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
}

// How the executable runs: the cache, the folders it unpacks in, its fatal reports.
void add_run_options(CLI::App& app, given_options& g) {
  app.add_flag(
      "--cache", g.cache,
      "A cached executable: the first start unpacks into the user's local application-data folder "
      "(%LOCALAPPDATA%\\torvel\\NAME-ID; a Linux executable: {CACHE_DIR}/torvel/NAME-ID), later starts run from "
      "there without unpacking");
  app.add_option("--cache-name", g.cache_name,
                 "The application's name in the cache folder's name (default: the output's name without "
                 "extension, other characters as '_'): letters, digits, '-', '_' and '.', at most 63")
      ->type_name("NAME");
  // An empty value still counts as given: parse_command_line records that the option was present,
  // and the spec then goes through check_folder_spec instead of quietly falling back to the
  // default.
  app.add_option("--unpack-dir", g.unpack_dir,
                 "The folder each run's own folder is made in (default {TEMP}), a full path in the runtime "
                 "spec language: {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR} at its start; made when missing, "
                 "never removed. A Linux executable's: '/' between folders, {RUNTIME_DIR} ($XDG_RUNTIME_DIR) too")
      ->type_name("SPEC");
  app.add_option("--cache-dir", g.cache_dir,
                 "The cache root for --cache (default {CACHE_DIR}\\torvel), in the same language")
      ->type_name("SPEC");
  app.add_flag("--error-dialog", g.error_dialog,
               "A fatal report (a full disk, a damaged file) also appears in a message box when standard error "
               "goes nowhere (a GUI executable started from the desktop); its text and exit code stay the same");
  // What this option, --splash and --progress-closed-by-app imply is worked out in
  // set_run_folders; the parser stores just the options that were typed.
  app.add_flag("--progress", g.show_progress,
               "While a run unpacks for longer than half a second, a window with the application's icon, name "
               "and a progress bar (a console executable: one line on standard error); implies --error-dialog");
  app.add_option("--splash", g.splash,
                 "A picture (PNG or BMP) in the progress window, above its bar; implies --progress")
      ->type_name("FILE");
  app.add_flag("--progress-closed-by-app", g.progress_closed_by_app,
               "The application closes the progress window itself, by signalling the event named in "
               "TORVEL_PROGRESS_EVENT (otherwise it closes just before run_code); implies --progress");
}

// How the packer works: its output on the terminal, duplicates, what it writes and from what.
void add_writing_options(CLI::App& app, given_options& g) {
  app.add_flag("--quiet", g.quiet, "No progress and no summary line");
  app.add_flag("--allow-duplicates", g.allow_duplicates, "Let a later input replace an earlier one of the same name");
  app.add_flag("--payload-only", g.payload_only, "Write the attached data alone (\"QOZ\" and the zstd frame)");
  app.add_option("--attach-payload", g.attach_payload, "Attach this attached-data file as it is, unchecked, to -o")
      ->type_name("FILE");
  app.add_option("--depfile", g.depfile,
                 "Also write a dependency file (Make syntax) listing every file and folder read, for build tools")
      ->type_name("FILE");
  app.add_option("--launcher-image", g.launcher_image,
                 "Write from this launcher image instead of the one inside torvel-pack (tests, benchmarks)")
      ->type_name("FILE");
}

// The jobs other than packing.
void add_reading_options(CLI::App& app, given_options& g) {
  auto* list_opt = app.add_option("--list", g.list_file, "Print the records of an executable or attached-data file")
                       ->type_name("FILE");
  auto* verify_opt = app.add_option("--verify", g.verify_file, "Decode a file fully and check every rule of the format")
                         ->type_name("FILE");
  app.add_flag("--version", g.version, "Print the version and the launcher image inside");
  // CLI11 applies the exclusion in both directions, so one call is enough. parse_command_line
  // relies on it: at most one of the two file names is set when it picks the job.
  list_opt->excludes(verify_opt);
}

// Whether an option that only makes sense for packing was given, to refuse it beside --version,
// --list or --verify. --level, --threads, --quiet and --allow-duplicates do not count: "--list
// a.exe --quiet" lists the file, "--list a.exe --icon a.ico" is refused. A new packing option has
// to be added here, or the other jobs will silently ignore it.
bool packing_given(const given_options& g) {
  return !g.output.empty() || !g.main_arg.empty() || !g.run_arg.empty() || g.gui || !g.adds.empty() ||
         !g.attach_payload.empty() || g.payload_only || g.console || !g.depfile.empty() || !g.launcher_image.empty() ||
         !g.icon.empty() || !g.version_strings.empty() || g.cache || !g.cache_name.empty() || g.unpack_dir_given ||
         g.cache_dir_given || g.error_dialog || g.show_progress || !g.splash.empty() || g.progress_closed_by_app;
}

// The subsystem, the launcher image and the dependency file; what an attached-data file alone
// cannot carry is refused with --payload-only.
void set_executable_kind(const given_options& g, pack_options& options) {
  if (g.console && g.gui) throw usage_error{"--console and --gui exclude each other"};
  if (g.console) options.subsystem = pe_subsystem_console;
  // With neither flag, a main library gets the GUI subsystem. For --run without a flag the option
  // is left as it was, so that the program's own subsystem can be used. For example, "--run
  // tool.exe" sets nothing here, "--run tool.exe --gui" sets GUI and "--main app.dll" sets GUI.
  if (g.gui || (!g.console && g.run_arg.empty())) options.subsystem = pe_subsystem_gui;
  if (!g.launcher_image.empty()) options.launcher_image = path_from_text(g.launcher_image);
  if (!g.depfile.empty()) options.depfile = path_from_text(g.depfile);
  if (g.payload_only && !g.run_arg.empty()) {
    throw usage_error{"--payload-only writes no executable: --run is marked in the executable, give --main"};
  }
  // Tests the options as typed, not options.subsystem, which already holds the GUI default at this
  // point even for a plain --payload-only.
  if (g.payload_only &&
      (g.console || g.gui || !g.launcher_image.empty() || !g.icon.empty() || !g.version_strings.empty())) {
    throw usage_error{
        "--payload-only writes no executable: --console, --gui, --icon, --version-info and --launcher-image do not "
        "apply"};
  }
}

// The cache switch and the name in its folder. The root given with --cache-dir is only checked for
// its need of --cache here; set_folder_specs stores it later, once record 0 is known.
void set_cache(const given_options& g, pack_options& options) {
  if (!g.cache_name.empty() && !g.cache) throw usage_error{"--cache-name needs --cache"};
  if (g.payload_only && g.cache) throw usage_error{"--payload-only writes no executable: --cache does not apply"};
  options.cache = g.cache;
  options.cache_name = g.cache_name;
  // An empty name skips the check and stays empty in the options, which stands for the default
  // name.
  if (!g.cache_name.empty()) check_cache_name(g.cache_name);
  // This also covers --payload-only without a check of its own: "--payload-only --cache-dir X"
  // fails here for want of --cache, and with --cache added it has already failed above.
  if (g.cache_dir_given && !g.cache) throw usage_error{"--cache-dir needs --cache"};
}

// The folders the executable unpacks in, its fatal reports and its progress window.
void set_run_folders(const given_options& g, pack_options& options) {
  if (g.payload_only && g.unpack_dir_given) {
    throw usage_error{"--payload-only writes no executable: --unpack-dir does not apply"};
  }
  if (g.payload_only && g.error_dialog) {
    throw usage_error{"--payload-only writes no executable: --error-dialog does not apply"};
  }
  // Either of the two dependent options switches the window on. "--splash a.png" alone therefore
  // gives show_progress true and, further down, error_dialog true as well.
  const bool show_progress = g.show_progress || !g.splash.empty() || g.progress_closed_by_app;
  if (g.payload_only && show_progress) {
    throw usage_error{
        "--payload-only writes no executable: --progress, --splash and --progress-closed-by-app do not apply"};
  }
  // This is the window of the executable being built. The packer's own output on the terminal is
  // options.progress, which follows --quiet.
  options.show_progress = show_progress;
  options.progress_closed_by_app = g.progress_closed_by_app;
  if (!g.splash.empty()) options.splash = path_from_text(g.splash);
  options.error_dialog = g.error_dialog || show_progress;
}

// The folder specs, by the rules of the target that record 0 chooses (a Linux path for an ELF file).
void set_folder_specs(const given_options& g, pack_options& options) {
  // The target follows from record 0, so set_records must have filled the options before this
  // runs. The same spec can be judged differently for the two systems, because their path rules
  // differ.
  const bool linux_target = targets_linux(options);
  // Tested by the flag and not by the text, so that an empty spec reaches the check.
  if (g.unpack_dir_given) options.unpack_dir = check_folder_spec("--unpack-dir", g.unpack_dir, linux_target);
  if (g.cache_dir_given) options.cache_dir = check_folder_spec("--cache-dir", g.cache_dir, linux_target);
}

// Record 0 and the added files, or the attached-data file taken as it is.
void set_records(const given_options& g, pack_options& options) {
  // An attached-data file already holds its records, so anything that would name or add records
  // contradicts it. In this case options.main stays empty and the function returns before asking
  // for a main library.
  if (!g.attach_payload.empty()) {
    if (!g.main_arg.empty() || !g.run_arg.empty() || !g.adds.empty() || g.payload_only) {
      throw usage_error{"--attach-payload takes no --main, --run, --add or --payload-only"};
    }
    options.attach_payload = path_from_text(g.attach_payload);
    return;
  }
  if (!g.main_arg.empty() && !g.run_arg.empty()) throw usage_error{"--main and --run exclude each other: give one"};
  if (g.main_arg.empty() && g.run_arg.empty()) {
    throw usage_error{"no main library or program: give --main MAIN.dll or --run PROGRAM.exe"};
  }
  // Set first, because the next line uses it to choose which of the two arguments describes record
  // 0.
  options.program_entry = !g.run_arg.empty();
  options.main = parse_add_argument(options.program_entry ? g.run_arg : g.main_arg);
  // The command-line order is kept: with --allow-duplicates, the later of two inputs with the same
  // name wins.
  for (const auto& a : g.adds) options.adds.push_back(parse_add_argument(a));
}

// Checks the given options against each other and turns them into the packer's options. When
// several rules are broken, the first step that throws decides which message the user sees.
// set_folder_specs has to follow set_records; the helpers before them read only the given options.
pack_options pack_options_from(const given_options& g) {
  if (g.output.empty()) throw usage_error{"no output file: give -o FILE"};
  pack_options options;
  options.output = path_from_text(g.output);
  options.compression = {g.level, g.threads};
  options.allow_duplicates = g.allow_duplicates;
  options.payload_only = g.payload_only;
  // Also decides whether run_pack prints its summary line at the end.
  options.progress = !g.quiet;
  set_executable_kind(g, options);
  set_cache(g, options);
  set_run_folders(g, options);
  if (!g.icon.empty()) options.icon = path_from_text(g.icon);
  // A string that is refused leaves here as a refused_error, not a usage_error, so it is reported
  // without the hint to run --help.
  for (const auto& v : g.version_strings) add_version_string(options.version, v);
  set_records(g, options);
  set_folder_specs(g, options);
  // Named for the refusal when record 0 makes a Linux executable.
  const std::pair<bool, const char*> windows_only[] = {
      {!g.icon.empty(), "--icon"},     {!g.version_strings.empty(), "--version-info"},
      {g.console, "--console"},        {g.gui, "--gui"},
      {g.show_progress, "--progress"}, {g.error_dialog, "--error-dialog"},
      {!g.splash.empty(), "--splash"}, {g.progress_closed_by_app, "--progress-closed-by-app"}};
  // Lists the options as typed, not those they imply: "--splash a.png" adds "--splash" alone,
  // although the progress window and the error dialog are on too. The user is thus told only of
  // options that are on the command line.
  for (const auto& [given, name] : windows_only) {
    if (given) options.windows_only.emplace_back(name);
  }
  return options;
}

// Parses the arguments; returns nullopt after printing the help. Throws CLI::ParseError,
// usage_error, or refused_error for a refused --version-info.
std::optional<command_line> parse_command_line(int argc, char** argv) {
  CLI::App app{
      "torvel-pack: packs a main DLL and its files into one Windows executable that unpacks and runs them.\n\n"
      "  torvel-pack -o APP.exe --main MAIN.dll [--add PATH[=NAME]]... [options]\n"
      "  torvel-pack -o APP.exe --run PROGRAM.exe [--add PATH[=NAME]]... [options]\n"
      "  torvel-pack -o DATA --payload-only --main MAIN.dll [--add PATH[=NAME]]... [options]\n"
      "  torvel-pack -o APP.exe --attach-payload DATA\n"
      "  torvel-pack --list FILE | --verify FILE | --version\n",
      "torvel-pack"};
  app.footer(help_footer);
  given_options g;
  // The order here is the order of the help.
  add_input_options(app, g);
  add_compression_options(app, g);
  add_identity_options(app, g);
  add_run_options(app, g);
  add_writing_options(app, g);
  add_reading_options(app, g);
  try {
    // CallForHelp is itself a ParseError. It has to be caught here, or run() would report a
    // request for help as a usage error with exit status 1.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help that was asked for goes to standard output, and the empty result makes run() return 0.
    std::cout << app.help();
    return std::nullopt;
  }
  // Only the parser knows whether an option was present with an empty value; the stored string is
  // empty in both cases. The flags must be set before packing_given and the set functions read
  // them.
  g.unpack_dir_given = app.count("--unpack-dir") > 0;
  g.cache_dir_given = app.count("--cache-dir") > 0;

  command_line c;
  // Handled ahead of the other jobs, so that --version combined with --list or --verify is refused
  // here rather than one of them being ignored.
  if (g.version) {
    if (packing_given(g) || !g.list_file.empty() || !g.verify_file.empty()) {
      throw usage_error{"--version takes nothing else"};
    }
    c.what = command_line::job::version;
    return c;
  }
  if (!g.list_file.empty() || !g.verify_file.empty()) {
    if (packing_given(g)) throw usage_error{"--list and --verify take only the file to read"};
    c.what = g.verify_file.empty() ? command_line::job::list : command_line::job::verify;
    c.file = g.verify_file.empty() ? g.list_file : g.verify_file;
    return c;
  }
  c.pack = pack_options_from(g);
  return c;
}

// Shows the two images built into the packer. A --launcher-image cannot be meant here, since
// --version refuses every packing option that packing_given knows, and that is one of them.
int print_version() {
  const auto image = embedded_launcher_image();
  std::printf("torvel-pack %s\nlauncher image: sha256 %s, %zu bytes\n", TORVEL_VERSION, embedded_launcher_digest(),
              image.size());
  std::printf("Linux launcher image: sha256 %s, %zu bytes\n", embedded_linux_launcher_digest(),
              embedded_linux_launcher_image().size());
  return 0;
}

// The subsystem, the icon's sizes, the splash picture and the version strings of an executable,
// for --list.
void print_identity(std::span<const std::byte> file) {
  const auto identity = read_identity(file);
  // A file for which no identity is returned simply gets no such lines; that is not an error.
  if (!identity) return;
  const char* subsystem = identity->subsystem == pe_subsystem_gui       ? "GUI"
                          : identity->subsystem == pe_subsystem_console ? "console"
                                                                        : "other";
  std::printf("subsystem: %s (%u)\n", subsystem, identity->subsystem);
  if (!identity->icon_sizes.empty()) {
    std::string sizes;
    for (const auto& [width, height] : identity->icon_sizes) {
      // The separator goes before every size but the first: 16x16 and 32x32 give "16x16, 32x32".
      sizes += (sizes.empty() ? "" : ", ") + std::to_string(width) + "x" + std::to_string(height);
    }
    std::printf("icon: %s\n", sizes.c_str());
  }
  // The progress window can exist without a picture, so both conditions are needed; without a
  // picture, the line is left out.
  if (identity->progress && identity->progress->splash_format != splash_format_none) {
    const auto& p = *identity->progress;
    const char* format = p.splash_format == splash_format_png   ? "PNG"
                         : p.splash_format == splash_format_bmp ? "BMP"
                                                                : "unknown format";
    std::printf("splash: %s, %ux%u pixels, %zu bytes\n", format, p.splash_width, p.splash_height, p.splash_bytes);
  }
  for (const auto& [key, value] : identity->version_strings)
    std::printf("version: %s=%s\n", key.c_str(), value.c_str());
  // Resources that cannot be read do not stop the listing: what was found is printed, a warning
  // follows, and the records are still listed.
  if (!identity->resources_problem.empty()) {
    print_warning("the resources cannot be read: " + identity->resources_problem);
  }
}

// Both jobs take the same path: find the attached data, print what the executable says of itself,
// decode the records, print the totals. They differ in that --list prints identity and records,
// while --verify runs more checks and puts "OK: " before the totals. Problems leave as exceptions,
// and reaching the end means exit status 0.
int list_or_verify(const std::string& file_name, bool verify) {
  mapped_file file(path_from_text(file_name));
  const auto location = locate_attached_data(file.bytes());
  // Called by the decoder for a record it has decoded, so rows appear while decoding goes on.
  // Damage found late in a file can therefore follow rows that are already printed.
  auto on_record = [&](const decoded_record& record) {
    if (verify) return;
    // Only a Linux executable has the middle column, "x" or "-" for the execute bit. The column
    // heads further down use the same widths, and the two must be changed together.
    if (location.linux_executable) {
      std::printf("%15llu  %s  %s\n", static_cast<unsigned long long>(record.size), record.executable ? "x" : "-",
                  utf16_to_utf8(record.name).c_str());
    } else {
      std::printf("%15llu  %s\n", static_cast<unsigned long long>(record.size), utf16_to_utf8(record.name).c_str());
    }
  };
  // These run before the first line is printed, so an exception from either leaves standard output
  // empty.
  if (verify) {
    verify_content_id(location);
    verify_folder_specs(location);
  }
  if (location.linux_executable) std::printf("system: Linux x86-64\n");
  if (location.program_entry) std::printf("entry: a program (record 0), started as the child\n");
  if (location.error_dialog) std::printf("fatal reports: also in a message box\n");
  if (location.progress) {
    std::printf("progress: a window while unpacking%s\n",
                location.progress_closed_by_app ? ", closed by the application" : "");
  }
  if (location.cached) {
    const char* default_root = location.linux_executable ? "{CACHE_DIR}/torvel" : "%LOCALAPPDATA%\\torvel";
    // Prints the folder as root, separator, name, "-" and the first cache_id_text_length digits of
    // the content id. With the name "app" and no --cache-dir on Windows, that is
    // "%LOCALAPPDATA%\torvel\app-" and those digits. A given cache root replaces the whole default
    // root, its "torvel" part included. The converted string is a temporary that lives until
    // printf returns, so its c_str() must stay inside this call.
    std::printf("cached: %s%s%s-%s (content id sha256 %s)\n",
                location.cache_dir.empty() ? default_root : utf16_to_utf8(location.cache_dir).c_str(),
                location.linux_executable ? "/" : "\\", location.cache_name.c_str(),
                location.content_id.substr(0, cache_id_text_length).c_str(), location.content_id.c_str());
  }
  if (!location.unpack_dir.empty()) std::printf("unpacks in: %s\n", utf16_to_utf8(location.unpack_dir).c_str());
  // The column heads have to come last before decoding, because the decoder prints the rows
  // directly below them.
  if (!verify) print_identity(file.bytes());
  if (!verify && location.linux_executable) std::printf("%15s  %s  %s\n", "size", "x", "name");
  if (!verify && !location.linux_executable) std::printf("%15s  %s\n", "size", "name");
  const auto summary =
      verify ? verify_attached_data(location.container, on_record, print_warning, location.windows_executable)
             : decode_attached_data(location.container, on_record, print_warning);
  // Bytes behind the last frame are worth a warning but do not change the exit status by
  // themselves.
  if (summary.trailing_bytes > 0) {
    print_warning(std::to_string(summary.trailing_bytes) + " bytes after the last frame are never decoded");
  }
  // The 3 added bytes are the "QOZ" in front of the zstd data, which compressed_bytes does not
  // include: 1000 compressed bytes are shown as 1003 bytes of attached data.
  std::printf("%s%zu records, %llu bytes (%s); attached data %llu bytes in %zu frame%s, window %s\n",
              verify ? "OK: " : "", summary.records, static_cast<unsigned long long>(summary.content_bytes),
              format_bytes(summary.content_bytes).c_str(),
              static_cast<unsigned long long>(summary.compressed_bytes + 3), summary.frames,
              summary.frames == 1 ? "" : "s", format_bytes(summary.largest_window).c_str());
  return 0;
}

// Catches refusals here to put the name of the file read in front of the message. Other exceptions
// pass through to run(), which ends with status 2.
int run_list_or_verify(const command_line& c) {
  try {
    return list_or_verify(c.file, c.what == command_line::job::verify);
  } catch (const refused_error& e) {
    // Standard output may be buffered while standard error is not. Without the flush, the error
    // could appear above records that were printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "torvel-pack: %s: %s\n", c.file.c_str(), e.what());
    return exit_refused;
  }
}

int run_pack(const pack_options& options) {
  // Only packing installs the handlers, before any work starts, because it has temporaries to
  // remove. Listing and verifying keep the system's default reaction to Ctrl-C.
  install_interrupt_handlers();
  const auto result = pack(options, print_warning);
  if (!options.progress) return 0;
  const std::string output = path_text(options.output);
  // Data attached as it is has not been decoded or compressed here, so there is no record count or
  // ratio to report.
  if (options.attach_payload) {
    std::fprintf(stderr, "torvel-pack: wrote %s: %s of attached data as is, %s\n", output.c_str(),
                 format_bytes(result.attached_bytes).c_str(), format_bytes(result.output_bytes).c_str());
    return 0;
  }
  // The attached size as a percentage of the uncompressed stream: 25 bytes attached for a stream
  // of 100 give 25.0%. An empty stream gives 0 instead of a division by zero.
  const double ratio = result.stream_bytes ? 100.0 * static_cast<double>(result.attached_bytes) /
                                                 static_cast<double>(result.stream_bytes)
                                           : 0;
  std::fprintf(stderr, "torvel-pack: wrote %s: %zu records, %s in, %s attached (%.1f%%), %s out, %.1f s\n",
               output.c_str(), result.records, format_bytes(result.input_bytes).c_str(),
               format_bytes(result.attached_bytes).c_str(), ratio, format_bytes(result.output_bytes).c_str(),
               result.seconds);
  return 0;
}

// Turns outcomes into exit statuses in two stages. The first covers the command line, where
// mistakes end with status 1 and mostly a hint to run --help; the second runs the chosen job,
// where a refusal gives 1 and other failures give 2.
int run(int argc, char** argv) {
  std::optional<command_line> c;
  try {
    c = parse_command_line(argc, argv);
    // The help has already been printed.
    if (!c) return 0;
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  } catch (const usage_error& e) {
    return usage(e.text);
  } catch (const refused_error& e) {
    // The command line was well formed but a value in it was refused, so the hint to run --help is
    // left out.
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_refused;
  }

  try {
    switch (c->what) {
      case command_line::job::version:
        return print_version();
      case command_line::job::list:
      case command_line::job::verify:
        return run_list_or_verify(*c);
      case command_line::job::pack:
        return run_pack(c->pack);
    }
    // Each job returns from inside the switch, so this is reached only with a value outside the
    // enumeration. The switch has no default, which lets a compiler warn when a new job is not
    // handled.
    return exit_failed;
  } catch (const refused_error& e) {
    // Refusals need this handler ahead of the general one below, which would turn their status 1
    // into 2.
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_refused;
  } catch (const std::exception& e) {
    // Reading and writing errors end here, and so does an interrupted pack, which arrives as
    // io_error("interrupted") after its temporaries were removed on the way up.
    std::fprintf(stderr, "torvel-pack: error: %s\n", e.what());
    return exit_failed;
  }
}

}  // namespace

#if defined(_WIN32)
// The arguments as the user typed them, in UTF-8 (the ANSI code page would lose characters),
// and UTF-8 output on a console.
int wmain(int argc, wchar_t** wargv) {
  // The program prints names as UTF-8, which a console set to another code page would show as
  // wrong characters.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view arg(wargv[i]);
    // wchar_t is a 16-bit UTF-16 unit on Windows, so the units are copied one by one and surrogate
    // pairs stay intact for the conversion.
    args.push_back(utf16_to_utf8(std::u16string(arg.begin(), arg.end())));
  }
  std::vector<char*> argv;
  // The pointers lead into args, so this loop must run after args is complete: a later push_back
  // could move the strings. args also has to outlive the call to run().
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
