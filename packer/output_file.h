// Files the packer writes: checked writes to a descriptor, and a temporary directory next to
// the destination that holds everything until the finished file is renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace torvel {

// A new file opened for writing (and reading back). Every failed write throws io_error naming the file (a full
// disk reads "No space left on device").
class output_file {
 public:
  // `executable`: created with execute permission where the system has it (as a linker
  // makes executables), otherwise read and write.
  explicit output_file(std::filesystem::path path, bool executable = false);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::span<const std::byte> data);
  // Writes at an absolute offset without moving the append position.
  void write_at(std::uint64_t offset, std::span<const std::byte> data);
  // Reads back what was written, at most data.size() bytes from `offset`; returns the count.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> data);
  // Closes and reports a failed close (delayed write errors show up here).
  void close();
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A directory ".<destination name>.torvel-XXXXXX" beside the destination, removed with all
// its contents when the object goes away; `commit` renames a finished file from it onto the
// destination. Working beside the destination keeps the rename on one file system.
class staging_directory {
 public:
  explicit staging_directory(const std::filesystem::path& destination);
  ~staging_directory();
  staging_directory(const staging_directory&) = delete;
  staging_directory& operator=(const staging_directory&) = delete;

  std::filesystem::path file(const char* name) const { return dir_ / name; }
  void commit(const std::filesystem::path& finished);

 private:
  std::filesystem::path destination_;
  std::filesystem::path dir_;
};

}  // namespace torvel
