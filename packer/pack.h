// The packer's jobs: write an executable (the launcher image with the attached data as its
// last section, see image_writer.h; or, when record 0 is an ELF file, a Linux executable from
// the Linux launcher image, see elf_image.h), an attached-data file alone, or an executable from an
// existing attached-data file taken as it is.
//
// Everything is written inside a temporary directory beside the output and renamed onto the
// output at the end; on any error the temporary directory goes away and the output is left
// as it was. No other program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "packer/compress.h"
#include "packer/inputs.h"
#include "packer/pe_image.h"
#include "packer/resources.h"
#include "packer/splash.h"

namespace torvel {

struct pack_options {
  std::filesystem::path output;
  add_spec main;  // record 0 (unused with attach_payload)
  // Record 0 is a program (--run), not a main library: checked as one, marked in the locator.
  bool program_entry = false;
  std::vector<add_spec> adds;
  compress_settings compression;
  bool allow_duplicates = false;
  bool payload_only = false;                            // write the attached data alone
  std::optional<std::filesystem::path> attach_payload;  // attach this attached-data file as it is
  std::optional<std::filesystem::path> launcher_image;  // instead of the image inside torvel-pack
  std::optional<std::filesystem::path> depfile;         // write a dependency file (Make syntax)
  // The subsystem; unset: the program's own with program_entry, else the GUI subsystem.
  std::optional<std::uint16_t> subsystem;
  std::optional<std::filesystem::path> icon;  // the application's icon (.ico)
  version_info version;                       // its version information, if any
  bool progress = false;                      // draw progress on a terminal
  // A cached executable (see payload/attached_data_format.h): unpacked once into the user's
  // cache under this name (empty: cache_name_from_output of the output).
  bool cache = false;
  std::string cache_name;
  // Folder specs written into the locator (see payload/attached_data_format.h), checked by
  // check_folder_spec; empty: the defaults ({TEMP}, {CACHE_DIR}\torvel).
  std::u16string unpack_dir;  // --unpack-dir: the folder the run's own folder is made in
  std::u16string cache_dir;   // --cache-dir: the cache root (with --cache)
  bool error_dialog = false;  // --error-dialog: fatal reports also in a message box
  // --progress: a window (or a console line) while a long unpacking runs; the locator gets
  // locator_flag_progress and the resources the progress resource (the records' total and the
  // splash picture, if any). Implies error_dialog.
  bool show_progress = false;
  bool progress_closed_by_app = false;          // --progress-closed-by-app
  std::optional<std::filesystem::path> splash;  // --splash: a PNG or BMP file
  // The options given that only a Windows executable has (--icon, --console, ...), by name: a
  // Linux target refuses them.
  std::vector<std::string> windows_only;
};

struct pack_result {
  std::size_t records = 0;
  std::uint64_t input_bytes = 0;     // file contents
  std::uint64_t stream_bytes = 0;    // the record stream
  std::uint64_t attached_bytes = 0;  // magic and compressed input
  std::uint64_t output_bytes = 0;    // the file written
  double seconds = 0;
};

// The application's name for the cache from the output's file name without its extension:
// every character that cache_name_is_valid does not allow becomes '_' (each byte of a UTF-8
// sequence once), cut to cache_name_max_length; "app" when nothing is left.
std::string cache_name_from_output(const std::filesystem::path& output);

// Refuses (refused_error) a cache name that cache_name_is_valid does not accept, naming the
// rule.
void check_cache_name(const std::string& name);

// A folder spec given as `option` (UTF-8) in UTF-16, or refused_error naming the option, the
// spec and the first rule it breaks (folder_spec_refusal; for a Linux target
// linux_folder_spec_refusal, payload/linux_folder_spec.h); a cache root may not be a drive's
// root or "/", where the cache's folders would sit among the system's. A token that only the
// other system knows is refused naming it.
std::u16string check_folder_spec(const std::string& option, const std::string& spec, bool linux_target = false);

// True when the executable is a Linux one: record 0 is an ELF file (or, for attached data
// taken as it is, the launcher image given is).
bool targets_linux(const pack_options& options);

// Throws refused_error or io_error (see errors.h). Refused before anything is written: an
// output or dependency file named as a Windows device ("con.exe", "NUL"), one that is an
// input by file identity (a name can differ: a hard link, another spelling). An output met in
// an added folder is left out of the records when it is what this packer writes (an executable
// carrying attached data, or with payload_only an attached-data file: the last build's output;
// said once through `warn` unless options.progress is off), and refused otherwise: it is one
// of the application's files, which writing would replace.
pack_result pack(const pack_options& options, const warning_sink& warn);

// Compresses the records into `out` as the attached-data container ("QOZ" and one zstd
// frame); returns the bytes written.
std::uint64_t write_attached_data(const std::vector<input_record>& records, const compress_settings& settings,
                                  output_file& out, const std::function<void(std::uint64_t)>& progress = {});

// Refuses (refused_error) an output whose folder does not exist or is not a folder, before
// anything is read or written.
void check_output_folder(const std::filesystem::path& output);

// Writes a dependency file in Make syntax, "OUTPUT: INPUT...", with absolute paths (spaces
// as "\ ", '#' as "\#", '$' as "$$"), so that a build runs the packer again when any input
// file changes or when a file is added to or removed from any input folder. Throws
// refused_error for a path with a line break (no such file can be listed), io_error when
// writing fails. `depfile` is created new (pack writes it into a temporary directory beside
// its place and renames it there just after the output).
void write_depfile(const std::filesystem::path& depfile, const std::filesystem::path& output,
                   const std::vector<std::filesystem::path>& inputs);

}  // namespace torvel
