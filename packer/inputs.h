// The packer's inputs: which files go into the attached data, under which names, in which
// order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvel {

// One file to pack: where it is read from, its record name and the size it had when the
// inputs were listed (the size field is written from this value).
struct input_record {
  std::filesystem::path source;
  std::u16string name;
  std::uint64_t size = 0;
  // Unpacked with an execute bit (a Linux executable's records only; see pack.cpp).
  bool executable = false;
};

// An --add (or --main) argument: PATH, or PATH=NAME.
struct add_spec {
  std::filesystem::path path;
  std::optional<std::string> name;
};

// Splits PATH=NAME. When the whole argument names an existing file or directory it is
// taken as a path (so "a=b.txt" can be packed); otherwise it is split at the first '='.
add_spec parse_add_argument(const std::string& argument);

using warning_sink = std::function<void(const std::string&)>;

// Lists the records: record 0 is `main` (named by its file name, or its =NAME), then the
// added files sorted by their UTF-16 names in code unit order. A directory adds its regular
// files recursively, named relative to it with backslash separators (below NAME when given
// as DIR=NAME); symbolic links to
// files are followed (one warning per added folder names those that lead outside it),
// symbolic links to directories and special files are skipped with a warning. Refuses (refused_error) bad names, two
// inputs with the same name as Windows sees it (unless allow_duplicates: then the one given later wins; the main
// library's name can never be taken by another input), a name used both as a file and as a directory, and missing
// inputs. The main library itself met again under its own name (in an added folder, or added by name) is record 0 and
// is not added twice. Unreadable inputs throw io_error. The folders walked (each added folder and every folder below
// it) go to `walked_directories` when given. A file met in an added folder that is `left_out->file` (the same file by
// identity: the packer's own output, whose next build would otherwise carry the last one) is not added;
// `left_out->found` then names where it was met first. A file given by name is never left
// out: the caller refuses it.
// `main_role` names record 0 in refusals ("main library", or "program" for --run).
struct leave_out {
  std::filesystem::path file;
  std::optional<std::filesystem::path> found;
};
std::vector<input_record> collect_records(const add_spec& main, const std::vector<add_spec>& adds,
                                          bool allow_duplicates, const warning_sink& warn,
                                          std::vector<std::filesystem::path>* walked_directories = nullptr,
                                          leave_out* left_out = nullptr, const std::string& main_role = "main library");

// Whether two paths name the same existing file (std::filesystem::equivalent: device and
// inode, or volume serial and file index); false when either is missing or unreadable.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace torvel
