/*
 * Writes an output file through a descriptor and puts it in place only once it is finished.
 * staging_directory makes a uniquely named directory beside the destination, output_file creates
 * and fills a new file, and commit renames the finished file onto the destination. Close the
 * output_file before committing: close() reports late write errors, and Windows does not rename a
 * file the C runtime holds open. Destroying the staging_directory deletes whatever is still inside
 * it, so an uncommitted file disappears.
 */
#include "packer/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <system_error>

#include "packer/errors.h"
#include "packer/utf.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace torvel {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// The C runtime's descriptors on Windows, with wide file names and no text translation.
// No positioned reads and writes there: seek, then read or write (one thread per file).
int open_new(const fs::path& path, bool) {
  // _O_EXCL makes the call fail when the file exists, so nothing is overwritten. The executable
  // flag is ignored here.
  return ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long long write_at_fd(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  // _write returns an int, so one call is capped at 1 GiB; write_at loops until the rest is
  // written.
  const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return ::_write(fd, data, chunk);
}
long long read_at_fd(int fd, std::byte* data, std::size_t size, std::uint64_t offset) {
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return ::_read(fd, data, chunk);
}
int close_fd(int fd) { return ::_close(fd); }
#else
int open_new(const fs::path& path, bool executable) {
  // The process umask removes bits from these modes; a umask of 022 leaves 0755 or 0644.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0777 : 0666);
}
long long write_at_fd(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
long long read_at_fd(int fd, std::byte* data, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

output_file::output_file(fs::path path, bool executable) : path_(std::move(path)) {
  fd_ = open_new(path_, executable);
  if (fd_ < 0) throw io_error("cannot create '" + path_text(path_) + "': " + errno_text(errno));
}

// A close error is dropped here, so call close() first when it matters.
output_file::~output_file() {
  if (fd_ >= 0) close_fd(fd_);
}

// size_ is the append position. It grows only after write_at returns, so a failed write leaves it
// unchanged, and direct calls to write_at do not move it.
void output_file::write(std::span<const std::byte> data) {
  write_at(size_, data);
  size_ += data.size();
}

void output_file::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    const long long n = write_at_fd(fd_, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("cannot write '" + path_text(path_) + "': " + errno_text(errno));
    }
    // A call may take only part of the data: if 4 of 10 bytes at offset 100 are written, the next
    // pass writes 6 at 104.
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// Makes one successful read, which may return fewer bytes than asked for, and 0 at the end of the
// file.
std::size_t output_file::read_at(std::uint64_t offset, std::span<std::byte> data) {
  for (;;) {
    const long long n = read_at_fd(fd_, data.data(), data.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw io_error("cannot read back '" + path_text(path_) + "': " + errno_text(errno));
  }
}

void output_file::close() {
  const int fd = fd_;
  // Cleared before closing, so neither a second close() nor the destructor closes the same
  // descriptor number again, even after a throw.
  fd_ = -1;
  if (fd >= 0 && close_fd(fd) != 0) {
    throw io_error("cannot write '" + path_text(path_) + "': " + errno_text(errno));
  }
}

staging_directory::staging_directory(const fs::path& destination) : destination_(destination) {
  const fs::path absolute = fs::absolute(destination);
  const std::string prefix = "." + path_text(absolute.filename()) + ".torvel-";
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::error_code ec;
  // A fresh name beside the destination; create_directory reports a name already taken.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // The - 1 leaves out the string's terminating null, giving 62 characters to pick from.
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    const fs::path dir = absolute.parent_path() / path_from_text(name);
    if (fs::create_directory(dir, ec)) {
      dir_ = dir;
      return;
    }
    // No error means the name was taken, so another is tried. A real error, such as a missing
    // parent directory, would recur with any name.
    if (ec) break;
  }
  throw io_error("cannot create a temporary directory beside '" + path_text(destination) +
                 "': " + (ec ? ec.message() : std::string("no free name")));
}

staging_directory::~staging_directory() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void staging_directory::commit(const fs::path& finished) {
  std::error_code ec;
  if (fs::is_directory(destination_, ec)) {
    throw io_error("cannot write '" + path_text(destination_) + "': it is a directory");
  }
  // Both paths share a parent directory, so this is normally a rename within one file system,
  // which replaces an existing file without copying data.
  fs::rename(finished, destination_, ec);
  if (ec) throw io_error("cannot write '" + path_text(destination_) + "': " + ec.message());
}

}  // namespace torvel
