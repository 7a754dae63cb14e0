#include "packer/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "packer/errors.h"

namespace torvel {
namespace fs = std::filesystem;

output_file::output_file(fs::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) throw io_error("cannot create '" + path_.string() + "': " + errno_text(errno));
}

output_file::~output_file() {
  if (fd_ >= 0) ::close(fd_);
}

void output_file::write(std::span<const std::byte> data) {
  write_at(size_, data);
  size_ += data.size();
}

void output_file::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("cannot write '" + path_.string() + "': " + errno_text(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::size_t output_file::read_at(std::uint64_t offset, std::span<std::byte> data) {
  for (;;) {
    const ssize_t n = ::pread(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw io_error("cannot read back '" + path_.string() + "': " + errno_text(errno));
  }
}

void output_file::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    throw io_error("cannot write '" + path_.string() + "': " + errno_text(errno));
  }
}

staging_directory::staging_directory(const fs::path& destination) : destination_(destination) {
  const fs::path absolute = fs::absolute(destination);
  std::string pattern = (absolute.parent_path() / ("." + absolute.filename().string() + ".torvel-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw io_error("cannot create a temporary directory beside '" + destination.string() +
                   "': " + errno_text(errno));
  }
  dir_ = pattern;
}

staging_directory::~staging_directory() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void staging_directory::commit(const fs::path& finished) {
  std::error_code ec;
  if (fs::is_directory(destination_, ec)) {
    throw io_error("cannot write '" + destination_.string() + "': it is a directory");
  }
  fs::rename(finished, destination_, ec);
  if (ec) throw io_error("cannot write '" + destination_.string() + "': " + ec.message());
}

}  // namespace torvel
