#include "packer/pack.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>

#include "packer/elf_image.h"
#include "packer/errors.h"
#include "packer/image_writer.h"
#include "packer/imports.h"
#include "packer/interrupt.h"
#include "packer/launcher_image.h"
#include "packer/mapped_file.h"
#include "packer/pe_check.h"
#include "packer/progress.h"
#include "packer/reader.h"
#include "packer/record_writer.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"
#include "payload/device_names.h"
#include "payload/linux_folder_spec.h"

namespace torvel {
namespace fs = std::filesystem;

namespace {

// Copies an attached-data file into `out` unchanged.
std::uint64_t copy_file_into(const fs::path& source, output_file& out) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw io_error("cannot read '" + path_text(source) + "': " + errno_text(errno));
  constexpr std::size_t chunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(chunk);
  std::uint64_t total = 0;
  while (in) {
    in.read(buffer.get(), chunk);
    const auto n = static_cast<std::size_t>(in.gcount());
    out.write({reinterpret_cast<const std::byte*>(buffer.get()), n});
    total += n;
  }
  if (in.bad()) throw io_error("cannot read '" + path_text(source) + "'");
  return total;
}

// The launcher image to write from: the one inside torvel-pack for the target, or a file given
// explicitly.
class launcher_source {
 public:
  launcher_source(const std::optional<fs::path>& file, bool linux_target) {
    if (file) {
      mapped_ = std::make_unique<mapped_file>(*file);
      bytes_ = mapped_->bytes();
      what_ = "the launcher image '" + file->string() + "'";
    } else {
      bytes_ = linux_target ? embedded_linux_launcher_image() : embedded_launcher_image();
      what_ = linux_target ? "the Linux launcher image inside torvel-pack" : "the launcher image inside torvel-pack";
    }
    if (linux_target) {
      elf_locator_offset_ = inspect_elf_launcher_image(bytes_, what_);
    } else {
      layout_ = inspect_launcher_image(bytes_, what_);
    }
  }
  std::span<const std::byte> bytes() const { return bytes_; }
  const launcher_layout& layout() const { return layout_; }
  std::uint64_t elf_locator_offset() const { return elf_locator_offset_; }

 private:
  std::unique_ptr<mapped_file> mapped_;
  std::span<const std::byte> bytes_;
  std::string what_;
  launcher_layout layout_;
  std::uint64_t elf_locator_offset_ = 0;
};

// What a Linux executable has no place for, refused before anything is read.
void refuse_for_linux(const pack_options& options) {
  if (!options.windows_only.empty()) {
    std::string names;
    for (const auto& name : options.windows_only) names += (names.empty() ? "" : ", ") + name;
    throw refused_error("refused " + names + " for a Linux executable (record 0 is an ELF file): " +
                        (options.windows_only.size() == 1 ? "it applies" : "they apply") +
                        " to Windows executables only");
  }
}

// Whether an input is to be run: its execute bits, where the host keeps them. Windows keeps
// none, so a packer there goes by the content: an ELF file or a script ("#!"), which is what
// carries an execute bit in a Linux tree; the two packers then write the same bytes for such a
// tree.
bool is_executable_input(const fs::path& source) {
#if defined(_WIN32)
  std::ifstream in(source, std::ios::binary);
  char start[4] = {};
  in.read(start, sizeof start);
  return (in.gcount() >= 2 && start[0] == '#' && start[1] == '!') ||
         (in.gcount() == 4 && start[0] == '\x7f' && start[1] == 'E' && start[2] == 'L' && start[3] == 'F');
#else
  std::error_code ec;
  const auto permissions = fs::status(source, ec).permissions();
  return !ec &&
         (permissions & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
#endif
}

// A Linux executable's records keep their execute bits: a file with any execute bit set is
// unpacked with the owner's, and a program given with --run always is.
void mark_executables(std::vector<input_record>& records, bool program_entry) {
  for (auto& r : records) r.executable = is_executable_input(r.source);
  if (program_entry && !records.empty()) records.front().executable = true;
}

std::string depfile_escape(const fs::path& path) {
  std::string out;
  for (char c : path_text(path)) {
    if (c == '\n' || c == '\r') {
      throw refused_error("cannot list '" + path_text(path) + "' in a dependency file: its name has a line break");
    }
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// A cached folder holds its index beside the application's files: no record may take its name
// (compared as Windows compares names).
void refuse_cache_index_name(const std::vector<input_record>& records) {
  const std::u16string index(cache_index_name, cache_index_name + sizeof cache_index_name - 1);
  for (const auto& r : records) {
    if (r.name.size() != index.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < index.size(); ++i) {
      char16_t c = r.name[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      same = same && c == index[i];
    }
    if (same) {
      throw refused_error("refused name '" + utf16_to_utf8(r.name) + "': a cached executable keeps its index under " +
                          "that name");
    }
  }
}

}  // namespace

std::uint64_t write_attached_data(const std::vector<input_record>& records, const compress_settings& settings,
                                  output_file& out, const std::function<void(std::uint64_t)>& progress) {
  const std::uint64_t start = out.size();
  out.write(std::as_bytes(std::span(attached_data_magic)));
  zstd_compressor compressor(settings, record_stream_size(records), out, progress);
  write_record_stream(records, compressor);
  compressor.finish();
  return out.size() - start;
}

std::string cache_name_from_output(const fs::path& output) {
  const std::string stem = path_text(output.stem());
  std::string name;
  for (char c : stem) {
    if (name.size() == cache_name_max_length) break;
    name += is_cache_name_character(c) ? c : '_';
  }
  return name.empty() ? "app" : name;
}

// The target follows record 0: an ELF file makes a Linux executable. Attached data taken as it
// is follows the launcher image given for it.
bool targets_linux(const pack_options& options) {
  if (options.attach_payload) return options.launcher_image && is_elf_file(*options.launcher_image);
  return is_elf_file(options.main.path);
}

std::u16string check_folder_spec(const std::string& option, const std::string& spec, bool linux_target) {
  const auto wide = utf8_to_utf16(spec);
  if (!wide) throw refused_error("refused " + option + " '" + spec + "': it is not valid UTF-8");
  std::string why_text;
  const char* why = nullptr;
  if (linux_target) {
    why = linux_folder_spec_refusal(wide->data(), wide->size());
    if (why == nullptr && option == "--cache-dir" && wide->size() == 1) why = "the root can't be the cache root";
  } else if (const char* token = linux_only_token_in(wide->data(), wide->size())) {
    why_text = std::string("{") + token + "} is a Linux placeholder, which a Windows executable has not";
    why = why_text.c_str();
  } else {
    why = folder_spec_refusal(wide->data(), wide->size());
    if (why == nullptr && option == "--cache-dir" && wide->size() == 3) why = "a drive's root can't be the cache root";
  }
  if (why != nullptr) throw refused_error("refused " + option + " '" + spec + "': " + why);
  return *wide;
}

void check_cache_name(const std::string& name) {
  if (!cache_name_is_valid(name.data(), name.size())) {
    throw refused_error("refused cache name '" + name + "': it must be 1 to " + std::to_string(cache_name_max_length) +
                        " characters, each a letter, a digit, '-', '_' or '.'");
  }
}

void check_output_folder(const fs::path& output) {
  std::error_code ec;
  const fs::path folder = fs::absolute(output, ec).parent_path();
  if (ec || fs::is_directory(folder, ec)) return;
  const std::string shown = output.has_parent_path() ? path_text(output.parent_path()) : path_text(folder);
  if (fs::exists(folder, ec)) {
    throw refused_error("refused output '" + path_text(output) + "': '" + shown + "' is not a folder");
  }
  throw refused_error("refused output '" + path_text(output) + "': its folder '" + shown +
                      "' does not exist; create it first or choose another -o");
}

void check_written_name(const fs::path& file, const char* role) {
  const std::string name = path_text(file.filename());
  const auto units = utf8_to_utf16(name);
  if (units && is_reserved_device_name(units->data(), units->size())) {
    throw refused_error("refused " + std::string(role) + " '" + path_text(file) + "': '" + name +
                        "' is a device name on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension)");
  }
}

void refuse_writing_over_inputs(const fs::path& written, const char* role, const std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (!fs::exists(written, ec)) return;
  const auto size = fs::file_size(written, ec);
  for (const auto& input : inputs) {
    std::error_code input_ec;
    // Files of another size are other files; folders are compared by identity alone.
    const auto input_size = fs::file_size(input, input_ec);
    if (!ec && !input_ec && input_size != size) continue;
    if (same_file(written, input)) {
      throw refused_error("refused " + std::string(role) + " '" + path_text(written) + "': it is the input '" +
                          path_text(input) + "', which torvel-pack reads; choose another name");
    }
  }
}

void write_depfile(const fs::path& depfile, const fs::path& output, const std::vector<fs::path>& inputs) {
  std::string text = depfile_escape(fs::absolute(output).lexically_normal()) + ":";
  for (const auto& input : inputs) text += " \\\n  " + depfile_escape(fs::absolute(input).lexically_normal());
  text += "\n";
  output_file out(depfile);
  out.write(std::as_bytes(std::span(text)));
  out.close();
}

namespace {

// Refuses a dependency file named as a device, that is a folder, or that is the output.
void check_depfile_place(const fs::path& depfile, const fs::path& output) {
  check_written_name(depfile, "dependency file");
  std::error_code ec;
  if (fs::is_directory(depfile, ec)) {
    throw refused_error("refused dependency file '" + path_text(depfile) + "': it is a folder");
  }
  std::error_code depfile_ec, output_ec;
  const auto depfile_place = fs::weakly_canonical(fs::absolute(depfile), depfile_ec);
  const auto output_place = fs::weakly_canonical(fs::absolute(output), output_ec);
  if (same_file(depfile, output) || (!depfile_ec && !output_ec && depfile_place == output_place)) {
    throw refused_error("refused dependency file '" + path_text(depfile) + "': it is the output");
  }
}

// What the locator and the headers get, apart from the resources and the program's subsystem.
executable_options image_options_from(const pack_options& options) {
  executable_options image_options;
  image_options.subsystem = options.subsystem.value_or(pe_subsystem_gui);
  image_options.program_entry = options.program_entry;
  image_options.unpack_dir = options.unpack_dir;
  image_options.error_dialog = options.error_dialog;
  image_options.cache_dir = options.cache_dir;
  image_options.show_progress = options.show_progress;
  image_options.progress_closed_by_app = options.progress_closed_by_app;
  if (options.cache) {
    image_options.cache_name = options.cache_name.empty() ? cache_name_from_output(options.output) : options.cache_name;
    check_cache_name(*image_options.cache_name);
  }
  return image_options;
}

// Whether `file` is what this packer writes: an executable carrying attached data through its
// locator or, with payload_only, an attached-data file. Anything unreadable is not.
bool written_by_torvel_pack(const fs::path& file, bool payload_only) {
  try {
    const mapped_file mapped(file);
    const auto bytes = mapped.bytes();
    const bool executable = bytes.size() >= 2 && bytes[0] == std::byte{'M'} && bytes[1] == std::byte{'Z'};
    if (executable == payload_only) return false;
    locate_attached_data(bytes);
    return true;
  } catch (const refused_error&) {
    return false;
  } catch (const io_error&) {
    return false;
  }
}

// One warning naming the DLLs that the program needs and the pack lacks (packer/imports.h).
void warn_missing_imports(const std::vector<input_record>& records, const warning_sink& warn) {
  const auto missing = missing_program_imports(records);
  if (missing.empty()) return;
  std::string list;
  const std::string program = utf16_to_utf8(records.front().name);
  for (const auto& m : missing) {
    list += (list.empty() ? "" : ", ") + m.dll + (m.importer == program ? "" : " (by " + m.importer + ")");
  }
  warn("the program '" + program + "' imports " + (missing.size() == 1 ? "a DLL that is" : "DLLs that are") +
       " neither packed beside it nor part of Windows: " + list + "; it starts only where the system finds " +
       (missing.size() == 1 ? "it" : "them") + " elsewhere (on the PATH)");
}

// Collects the records and checks record 0 as a program or a main library (a program without
// --console or --gui gives the executable its subsystem); adds every file and folder read to
// `depends`.
std::vector<input_record> read_records(const pack_options& options, bool linux_target, const warning_sink& warn,
                                       executable_options& image_options, std::vector<fs::path>& depends) {
  std::vector<fs::path> directories;
  leave_out output{options.output, std::nullopt};
  auto records = collect_records(options.main, options.adds, options.allow_duplicates, warn, &directories, &output,
                                 options.program_entry ? "program" : "main library");
  if (output.found) {
    // Left out only when it is this packer's own last output; any other file of the folder is
    // the application's (a DLL, a script), which the new output would replace and the pack lack.
    if (!written_by_torvel_pack(options.output, options.payload_only)) {
      throw refused_error("refused output '" + path_text(options.output) + "': it is '" + path_text(*output.found) +
                          "' of an added folder, which is not " +
                          (options.payload_only ? "attached data" : "an executable") +
                          " torvel-pack wrote: writing would replace it and leave it out of the pack; choose "
                          "another -o");
    }
    if (options.progress) warn("left out '" + path_text(*output.found) + "' from its added folder: it is the output");
  }
  if (linux_target) {
    if (options.program_entry) {
      check_elf_program(records.front().source);
    } else {
      check_elf_main_library(records.front().source);
    }
    mark_executables(records, options.program_entry);
  } else if (options.program_entry) {
    const std::uint16_t program_subsystem = check_entry_program(records.front().source);
    if (!options.subsystem) image_options.subsystem = program_subsystem;
    if (options.progress) warn_missing_imports(records, warn);
  } else {
    check_main_library(records.front().source);
  }
  for (const auto& r : records) depends.push_back(r.source);
  depends.insert(depends.end(), directories.begin(), directories.end());
  if (options.cache) refuse_cache_index_name(records);
  return records;
}

// A program's own icon and version information, where the developer gives none.
void take_program_identity(const fs::path& program_file, const pack_options& options,
                           std::optional<std::vector<icon_image>>& icon, std::vector<std::byte>& program_version,
                           const warning_sink& warn) {
  const mapped_file program(program_file);
  if (const auto identity = read_program_identity(program.bytes())) {
    if (!icon && !identity->icon.empty()) icon = identity->icon;
    if (options.version.strings.empty()) program_version = identity->version;
  } else {
    warn("the resources of '" + path_text(program_file) +
         "' can't be read: the executable keeps the launcher's icon and no version information");
  }
}

// Refuses, before anything is read, what could not be written: an output or dependency file
// in a bad place, version information that a resource cannot hold.
void check_what_is_written(const pack_options& options) {
  check_written_name(options.output, "output");
  check_output_folder(options.output);
  if (options.depfile) check_depfile_place(*options.depfile, options.output);
  if (!options.version.strings.empty()) version_resource(options.version);  // refuses what cannot be held
}

// What the progress window needs from the resources: the total it counts against and the
// splash picture.
struct progress_inputs {
  std::uint64_t total = 0;
  std::uint32_t records = 0;
  std::optional<splash_picture> splash;
};

// The records' total size and number for the progress window; attached data taken as it is is
// decoded once for them (damaged data is refused here, as --list would refuse it). A number
// beyond 32 bits (never met: each record is a file) is written as the largest that fits.
void count_progress_total(const pack_options& options, const pack_result& result, progress_inputs& progress) {
  std::uint64_t records = result.records;
  progress.total = result.input_bytes;
  if (options.attach_payload) {
    const mapped_file data(*options.attach_payload);
    const auto summary = decode_attached_data(data.bytes(), {}, [](const std::string&) {});
    progress.total = summary.content_bytes;
    records = summary.records;
  }
  progress.records = static_cast<std::uint32_t>(std::min<std::uint64_t>(records, UINT32_MAX));
}

// Builds the executable's own resource section: the launcher's resources with the icon and
// the version information replaced, and the progress window's resource added.
std::function<std::vector<std::byte>(std::uint32_t)> resource_builder(
    const launcher_source& launcher, const pack_options& options, const std::optional<std::vector<icon_image>>& icon,
    const std::vector<std::byte>& program_version, const progress_inputs& progress) {
  return [&launcher, &options, &icon, &program_version, &progress](std::uint32_t rva) {
    auto entries = read_resources(launcher.bytes(), launcher.layout().image, "the launcher image");
    if (icon) replace_icon(entries, *icon);
    if (!options.version.strings.empty()) set_version(entries, options.version);
    if (!program_version.empty()) set_version_resource(entries, program_version);
    if (options.show_progress)
      set_progress_resource(entries, progress_resource(progress.total, progress.records, progress.splash));
    return write_resource_section(std::move(entries), rva);
  };
}

// Writes the attached-data container into out: the records compressed, or the attached-data
// file as it is; the meter shows the compression. Returns its size.
std::uint64_t write_container(const pack_options& options, const std::vector<input_record>& records,
                              progress_meter& meter, output_file& out) {
  auto on_progress = [&](std::uint64_t done) {
    throw_if_interrupted();
    meter.update(done);
  };
  const std::uint64_t size = options.attach_payload
                                 ? copy_file_into(*options.attach_payload, out)
                                 : write_attached_data(records, options.compression, out, on_progress);
  meter.finish();
  throw_if_interrupted();
  return size;
}

// Writes the file through `write_body` and, when asked, the dependency file, each in a
// temporary folder beside its place, and renames them there only when both are written whole;
// returns the output's size.
std::uint64_t write_and_commit(const pack_options& options, const std::vector<fs::path>& depends,
                               const std::function<void(output_file&)>& write_body) {
  staging_directory staging(options.output);
  const auto written = staging.file(options.payload_only ? "attached_data.qoz" : "packed.exe");
  output_file out(written, !options.payload_only);
  write_body(out);
  const std::uint64_t size = out.size();
  out.close();
  throw_if_interrupted();
  // The dependency file is written in full beside its place before the output is committed, so
  // a dependency file that cannot be written leaves neither file behind.
  std::optional<staging_directory> depfile_staging;
  fs::path depfile_written;
  if (options.depfile) {
    try {
      depfile_staging.emplace(*options.depfile);
      depfile_written = depfile_staging->file("packed.d");
      write_depfile(depfile_written, options.output, depends);
    } catch (const io_error& e) {
      throw io_error("cannot write the dependency file '" + path_text(*options.depfile) + "': " + e.what());
    }
  }
  staging.commit(written);
  if (depfile_staging) depfile_staging->commit(depfile_written);
  return size;
}

}  // namespace

pack_result pack(const pack_options& options, const warning_sink& warn) {
  const auto start = std::chrono::steady_clock::now();
  pack_result result;
  check_what_is_written(options);
  std::vector<fs::path> depends;

  const bool linux_target = targets_linux(options);
  if (linux_target) refuse_for_linux(options);

  // Checked before the long part, so a bad image fails at once.
  std::optional<launcher_source> launcher;
  if (!options.payload_only) launcher.emplace(options.launcher_image, linux_target);
  if (options.launcher_image) depends.push_back(*options.launcher_image);
  executable_options image_options = image_options_from(options);
  std::optional<std::vector<icon_image>> icon;
  if (options.icon) {
    icon = read_icon_file(*options.icon);
    depends.push_back(*options.icon);
  }
  progress_inputs progress;
  if (options.splash) {
    progress.splash = read_splash_file(*options.splash);
    depends.push_back(*options.splash);
  }
  std::vector<input_record> records;
  if (options.attach_payload) {
    depends.push_back(*options.attach_payload);
  } else {
    records = read_records(options, linux_target, warn, image_options, depends);
    result.records = records.size();
    result.stream_bytes = record_stream_size(records);
    for (const auto& r : records) result.input_bytes += r.size;
  }

  // Nothing read may be written over: the output (and the dependency file) must be no input.
  refuse_writing_over_inputs(options.output, "output", depends);
  if (options.depfile) refuse_writing_over_inputs(*options.depfile, "dependency file", depends);
  std::vector<std::byte> program_version;  // the program's version resource, as it is
  if (options.program_entry && !linux_target && !options.payload_only && (!icon || options.version.strings.empty())) {
    take_program_identity(records.front().source, options, icon, program_version, warn);
  }
  if (options.show_progress) count_progress_total(options, result, progress);
  if (icon || !options.version.strings.empty() || !program_version.empty() || options.show_progress) {
    image_options.resources = resource_builder(*launcher, options, icon, program_version, progress);
  }

  progress_meter meter(result.stream_bytes, options.progress && !options.attach_payload);
  auto container = [&](output_file& out) {
    result.attached_bytes = write_container(options, records, meter, out);
    return result.attached_bytes;
  };
  result.output_bytes = write_and_commit(options, depends, [&](output_file& out) {
    if (options.payload_only) {
      container(out);
    } else if (linux_target) {
      write_elf_executable(launcher->bytes(), launcher->elf_locator_offset(), image_options, out, container);
    } else {
      write_executable(launcher->bytes(), launcher->layout(), image_options, out, container);
    }
  });
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace torvel
