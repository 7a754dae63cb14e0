/*
 * Turns the input files into the record stream: write_record_stream opens each record's file,
 * compares its size with the listed one, sends a header built by append_record_header and then
 * copies the content to the sink in chunks. The size goes out before the content and cannot be
 * corrected later, so a file that changes in between ends the run with io_error, leaving the sink
 * with part of a stream. record_stream_size adds up the same layout from the listed sizes without
 * opening a file, so a change to one must be made in both.
 */
#include "packer/record_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <memory>
#include <string>

#include "packer/errors.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace {

constexpr std::size_t read_chunk_size = 1 << 20;

// An input file read from start to end (on Windows through the C runtime's descriptors, with
// wide file names and no text translation).
class input_fd {
 public:
  // When the open fails, fail() throws out of the constructor, so the destructor does not run and
  // close is never called with a negative descriptor.
  explicit input_fd(const std::filesystem::path& path) : path_(path) {
#if defined(_WIN32)
    fd_ = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
    if (fd_ < 0) fail(errno);
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    // Only a hint for read-ahead: its result changes nothing.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
#if defined(_WIN32)
  ~input_fd() { ::_close(fd_); }
#else
  ~input_fd() { ::close(fd_); }
#endif
  input_fd(const input_fd&) = delete;
  input_fd& operator=(const input_fd&) = delete;

  // Asks the open descriptor and not the path, so the answer belongs to the file being read even
  // if another file has since taken its name.
  std::uint64_t size() {
#if defined(_WIN32)
    struct _stati64 st {};
    if (::_fstati64(fd_, &st) != 0) fail(errno);
#else
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno);
#endif
    return static_cast<std::uint64_t>(st.st_size);
  }
  // May return fewer bytes than asked for, and for a count above zero returns 0 only at the end of
  // the file. Callers therefore loop. A read interrupted by a signal is repeated.
  std::size_t read(std::byte* buffer, std::size_t count) {
    for (;;) {
#if defined(_WIN32)
      // _read returns an int, so one call asks for at most 2^30 bytes.
      const int n = ::_read(fd_, buffer, count > (1u << 30) ? (1u << 30) : static_cast<unsigned>(count));
#else
      const ssize_t n = ::read(fd_, buffer, count);
#endif
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(errno);
    }
  }
  [[noreturn]] void fail(int error) { throw io_error("cannot read '" + path_text(path_) + "': " + errno_text(error)); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

[[noreturn]] void changed(const input_record& record, const std::string& how) {
  throw io_error("'" + path_text(record.source) + "' changed while packing: " + how);
}

}  // namespace

std::uint64_t record_stream_size(const std::vector<input_record>& records) {
  std::uint64_t total = record_name_unit_bytes;  // end marker
  for (const auto& r : records) {
    // A name of 3 units with 10 bytes of content takes 2 * (3 + 1) + 8 + 10 = 26 bytes, or 28 with
    // the end marker.
    total += record_name_unit_bytes * (r.name.size() + 1) + record_size_field_bytes + r.size;
  }
  return total;
}

// The name must be neither empty nor contain a zero unit: a zero unit in first place reads as the
// end marker, and a later one would cut the name short. The size is written as given, with any
// execute mark already in it.
void append_record_header(std::vector<std::byte>& out, std::u16string_view name, std::uint64_t size) {
  for (char16_t unit : name) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((size >> (8 * i)) & 0xFF));
}

void write_record_stream(const std::vector<input_record>& records, byte_sink& sink) {
  auto buffer = std::make_unique<std::byte[]>(read_chunk_size);
  std::vector<std::byte> header;
  for (const auto& record : records) {
    input_fd file(record.source);
    const std::uint64_t now = file.size();
    if (now != record.size) {
      changed(record,
              "it had " + std::to_string(record.size) + " bytes when listed and has " + std::to_string(now) + " now");
    }
    header.clear();
    // The mark goes into the written field alone; the copy loop below counts with the plain
    // record.size.
    append_record_header(header, record.name,
                         record.executable ? record.size | record_size_executable_bit : record.size);
    sink.write(header);
    std::uint64_t left = record.size;
    while (left > 0) {
      const std::size_t n = file.read(buffer.get(), left < read_chunk_size ? left : read_chunk_size);
      if (n == 0) {
        changed(record, "it ended after " + std::to_string(record.size - left) + " of " + std::to_string(record.size) +
                            " bytes");
      }
      sink.write({buffer.get(), n});
      left -= n;
    }
    // Asks for one byte past the listed size, which catches a file that grew after the size check.
    // A file listed with 0 bytes skips the loop above but is still probed here.
    if (file.read(buffer.get(), 1) != 0) {
      changed(record, "it grew past its listed " + std::to_string(record.size) + " bytes");
    }
  }
  const std::byte end_marker[record_name_unit_bytes] = {};
  sink.write(end_marker);
}

}  // namespace torvel
