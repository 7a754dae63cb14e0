/*
 * Maps a whole file read-only into memory and exposes it as a span of bytes, with one
 * implementation for Windows and one for POSIX. The constructor opens the file, refuses one that
 * is not a regular file, takes its size and maps it; the destructor unmaps it. Handles and
 * descriptors are closed before the constructor ends, because the mapping lives on without them. A
 * destructor does not run for a constructor that throws, so error paths after the open close them
 * too.
 */
#include "packer/mapped_file.h"

#include <cerrno>
#include <string>

#include "packer/errors.h"
#include "packer/utf.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace torvel {

#if defined(_WIN32)

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw io_error("cannot read '" + path_text(path) + "': " + why);
}

// System messages usually end in a full stop and a line break, which are trimmed because fail()
// puts the text at the end of its own message. When the system has no text for the code, n is 0
// and the result is "error " with the number.
std::string system_text(DWORD code) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace

mapped_file::mapped_file(const std::filesystem::path& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(path, system_text(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    fail(path, "not a regular file");
  }
  size_ = static_cast<std::size_t>(size.QuadPart);
  if (size_ > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // Read before CloseHandle, which may replace the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(file);  // the mapping keeps the file open
    if (mapping == nullptr) fail(path, system_text(error));
    data_ = static_cast<const std::byte*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    const DWORD view_error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (data_ == nullptr) fail(path, system_text(view_error));
  } else {
    CloseHandle(file);
  }
}

mapped_file::~mapped_file() {
  if (data_) UnmapViewOfFile(data_);
}

#else

mapped_file::mapped_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error("cannot read '" + path_text(path) + "': " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    const int error = errno;
    ::close(fd);
    throw io_error("cannot read '" + path_text(path) + "': " + errno_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw io_error("cannot read '" + path_text(path) + "': not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file keeps data_ null, bytes() is an empty span and
  // the destructor skips munmap.
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw io_error("cannot read '" + path_text(path) + "': " + errno_text(error));
    }
    data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
}

mapped_file::~mapped_file() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

#endif

}  // namespace torvel
