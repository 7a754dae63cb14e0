#include "packer/inputs.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "packer/errors.h"
#include "packer/names.h"
#include "packer/utf.h"

namespace torvel {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + path_text(p) + "'"; }

// A file or directory that an argument names, refusing what is not there.
fs::file_status status_of(const fs::path& path, const std::string& role) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw io_error("cannot read " + role + " " + quoted(path) + ": " + ec.message());
    }
    throw refused_error("refused " + role + " " + quoted(path) + ": no such file or directory");
  }
  return st;
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw io_error("cannot read " + quoted(path) + ": " + ec.message());
  return size;
}

struct walked_file {
  fs::path source;
  std::string relative;  // '\'-joined, UTF-8
};

// The regular files below `root`, sorted by their relative names (bytes), so that the walk
// does not depend on directory order. The folders walked (root included) go to `directories`.
// Where a link to a file leads outside the added folder: the link and its target.
struct outside_link {
  fs::path link, target;
};

// Whether `target` (canonical) lies inside the folder `root` (canonical).
bool lies_inside(const fs::path& target, const fs::path& root) {
  const fs::path relative = target.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

std::vector<walked_file> walk_directory(const fs::path& root, const warning_sink& warn,
                                        std::vector<fs::path>& directories) {
  std::vector<walked_file> files;
  std::vector<outside_link> outside;
  directories.push_back(root);
  std::error_code ec;
  std::error_code root_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw io_error("cannot read directory " + quoted(root) + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const auto symlink_st = entry.symlink_status(ec);
    if (ec) break;
    const bool is_link = fs::is_symlink(symlink_st);
    const auto st = entry.status(ec);
    if (ec && !is_link) break;
    if (ec || !fs::exists(st)) {
      throw io_error("cannot read " + quoted(entry.path()) + ": dangling symbolic link");
    }
    if (fs::is_directory(st)) {
      if (is_link) {
        warn("skipped " + quoted(entry.path()) + ": symbolic link to a directory");
        it.disable_recursion_pending();
      } else {
        directories.push_back(entry.path());
      }
      continue;
    }
    if (!fs::is_regular_file(st)) {
      warn("skipped " + quoted(entry.path()) + ": not a regular file");
      continue;
    }
    if (is_link && !root_ec) {
      std::error_code target_ec;
      const fs::path target = fs::canonical(entry.path(), target_ec);
      if (!target_ec && !lies_inside(target, canonical_root)) outside.push_back({entry.path(), target});
    }
    std::string relative;
    for (const auto& part : entry.path().lexically_relative(root)) {
      const std::string text = path_text(part);
      if (text.find('\\') != std::string::npos) {
        throw refused_error("refused " + quoted(entry.path()) + ": a file or directory name contains '\\'");
      }
      if (!relative.empty()) relative += '\\';
      relative += text;
    }
    files.push_back({entry.path(), std::move(relative)});
  }
  if (ec) throw io_error("cannot read directory " + quoted(root) + ": " + ec.message());
  // Packed as the files they point to (a folder that links the cross compiler's runtime DLLs in
  // is common), but said: a link may bring in a file the folder does not show. One warning,
  // naming the first in name order.
  if (!outside.empty()) {
    std::sort(outside.begin(), outside.end(),
              [](const outside_link& a, const outside_link& b) { return a.link < b.link; });
    std::string text = quoted(outside.front().link) + " is a symbolic link to " + quoted(outside.front().target) +
                       ", outside the added folder " + quoted(root) + ": the file it points to is packed";
    if (outside.size() > 1) text += " (" + std::to_string(outside.size() - 1) + " more links like this)";
    warn(text);
  }
  std::sort(files.begin(), files.end(),
            [](const walked_file& a, const walked_file& b) { return a.relative < b.relative; });
  return files;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

namespace {

std::string file_name_of(const fs::path& path) { return path_text(fs::path(path).lexically_normal().filename()); }

}  // namespace

add_spec parse_add_argument(const std::string& argument) {
  std::error_code ec;
  const auto eq = argument.find('=');
  if (eq == std::string::npos || fs::exists(path_from_text(argument), ec))
    return {path_from_text(argument), std::nullopt};
  return {path_from_text(argument.substr(0, eq)), argument.substr(eq + 1)};
}

std::vector<input_record> collect_records(const add_spec& main, const std::vector<add_spec>& adds,
                                          bool allow_duplicates, const warning_sink& warn,
                                          std::vector<fs::path>* walked_directories, leave_out* left_out,
                                          const std::string& main_role) {
  std::vector<fs::path> directories;
  // Record 0.
  const auto main_st = status_of(main.path, main_role);
  if (!fs::is_regular_file(main_st)) {
    throw refused_error("refused " + main_role + " " + quoted(main.path) + ": not a regular file");
  }
  const std::string main_origin = main_role + " " + quoted(main.path);
  input_record first{main.path, make_record_name(main.name.value_or(file_name_of(main.path)), main_origin),
                     size_of(main.path)};

  // The others, in command-line order; a later one with the same folded name replaces an
  // earlier one when duplicates are allowed.
  struct entry {
    input_record record;
    std::string origin;
  };
  std::vector<entry> entries;
  std::map<std::u16string, std::size_t> by_folded;  // folded name -> index in entries
  const std::u16string main_folded = fold_name(first.name);

  auto add_one = [&](input_record record, std::string origin) {
    const auto folded = fold_name(record.name);
    std::error_code ec;
    if (folded == main_folded && fs::equivalent(record.source, first.source, ec)) {
      return;  // record 0 itself, found again in an added folder
    }
    if (folded == main_folded) {
      throw refused_error("refused " + origin + ": its name '" + utf16_to_utf8(record.name) + "' is the " + main_role +
                          "'s name");
    }
    auto found = by_folded.find(folded);
    if (found == by_folded.end()) {
      by_folded.emplace(folded, entries.size());
      entries.push_back({std::move(record), std::move(origin)});
      return;
    }
    entry& earlier = entries[found->second];
    if (!allow_duplicates) {
      throw refused_error("refused " + origin + ": its name '" + utf16_to_utf8(record.name) +
                          "' is the same file on Windows as '" + utf16_to_utf8(earlier.record.name) + "' from " +
                          earlier.origin + " (use --allow-duplicates to let the later win)");
    }
    warn("'" + utf16_to_utf8(record.name) + "' from " + origin + " replaces " + earlier.origin);
    earlier = {std::move(record), std::move(origin)};
  };

  // The file to leave out, when it exists: compared by identity only with files of its size.
  std::optional<std::uint64_t> left_out_size;
  if (left_out) {
    std::error_code ec;
    const auto size = fs::file_size(left_out->file, ec);
    if (!ec) left_out_size = size;
  }
  for (const add_spec& add : adds) {
    const auto st = status_of(add.path, "input");
    if (fs::is_directory(st)) {
      for (auto& file : walk_directory(add.path, warn, directories)) {
        const std::string origin = quoted(file.source);
        const std::uint64_t size = size_of(file.source);
        if (left_out_size && size == *left_out_size && same_file(file.source, left_out->file)) {
          if (!left_out->found) left_out->found = file.source;
          continue;
        }
        auto name = make_record_name(add.name ? *add.name + "\\" + file.relative : file.relative, origin);
        add_one({file.source, std::move(name), size}, origin);
      }
    } else if (fs::is_regular_file(st)) {
      const std::string origin = quoted(add.path);
      auto name = make_record_name(add.name.value_or(file_name_of(add.path)), origin);
      add_one({add.path, std::move(name), size_of(add.path)}, origin);
    } else {
      throw refused_error("refused input " + quoted(add.path) + ": not a regular file or directory");
    }
  }

  std::vector<input_record> records;
  records.reserve(entries.size() + 1);
  records.push_back(std::move(first));
  std::vector<std::string> origins{main_origin};
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.record.name < b.record.name; });
  for (auto& e : entries) {
    records.push_back(std::move(e.record));
    origins.push_back(std::move(e.origin));
  }

  // A name that is a file cannot also be a directory on the way to another file.
  std::map<std::u16string, std::size_t> files;
  for (std::size_t i = 0; i < records.size(); ++i) files.emplace(fold_name(records[i].name), i);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto folded = fold_name(records[i].name);
    for (std::size_t pos = folded.find(u'\\'); pos != std::u16string::npos; pos = folded.find(u'\\', pos + 1)) {
      auto clash = files.find(folded.substr(0, pos));
      if (clash != files.end()) {
        throw refused_error("refused " + origins[i] + ": its name '" + utf16_to_utf8(records[i].name) + "' needs '" +
                            utf16_to_utf8(records[clash->second].name) +
                            "' as a directory, but that is the file from " + origins[clash->second]);
      }
    }
  }

  // One warning for paths that may be too long, naming the longest.
  std::size_t long_names = 0;
  const input_record* longest = nullptr;
  for (const auto& r : records) {
    if (path_length_warning(r.name)) {
      ++long_names;
      if (!longest || r.name.size() > longest->name.size()) longest = &r;
    }
  }
  if (longest) {
    std::string text = *path_length_warning(longest->name);
    if (long_names > 1) text += " (" + std::to_string(long_names - 1) + " more names like this)";
    warn(text);
  }
  if (walked_directories) *walked_directories = std::move(directories);
  return records;
}

}  // namespace torvel
