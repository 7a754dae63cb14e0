// A whole file mapped read-only (for reading executables and attached-data files).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace torvel {

class mapped_file {
 public:
  // Throws io_error when the file cannot be opened or mapped.
  explicit mapped_file(const std::filesystem::path& path);
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace torvel
