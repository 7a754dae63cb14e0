// STAND-IN until the shared record loop ("Shared record loop" on main) is merged: a plain loop
// enough for the cache tests (files flushed, failures returned); removed at that merge.
#include "linux/record_files.h"

#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "linux/run_folder.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

namespace {
// One set of buffers serves all records, each overwriting the last, so two unpacks can't run at
// once.
wchar_t name[record_name_capacity];
char rel[linux_path_capacity];
unsigned char chunk[write_chunk_size];
}  // namespace

// Reads each record in stream order: name, size field, then exactly that many bytes, which leaves
// the reader at the next name. A stop is polled before each chunk, so an empty record is made
// without asking.
unpack_result unpack_records_into(int folder_fd, const char*, bool, bool (*stop_requested)()) {
    open_attached_data();
    while (read_record_name(name)) {
        if (!record_name_to_relative_path(name, rel, sizeof rel)) return unpack_result::failed;
        std::uint64_t size = 0;
        read_attached_data(&size, record_size_field_bytes);
        // The size field also carries the execute mark, taken out before the mask leaves the byte
        // count.
        const bool exec = (size & record_size_executable_bit) != 0;
        size &= record_size_mask;
        // A duplicate, because the walk closes each folder it leaves and the caller's descriptor
        // must stay open.
        int dir = dup(folder_fd);
        char* start = rel;
        // For lib/x/a.so this opens lib, then x, and ends with start at a.so.
        for (char* slash; (slash = std::strchr(start, '/')) != nullptr; start = slash + 1) {
            *slash = '\0';
            // An earlier record may have made the folder, so the open below decides.
            mkdirat(dir, start, 0700);
            int next = openat(dir, start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(dir);
            *slash = '/';
            if (next < 0) return unpack_result::failed;
            dir = next;
        }
        // O_EXCL makes a repeated name fail.
        int file = openat(dir, start, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          exec ? 0700 : 0600);
        close(dir);
        if (file < 0) return unpack_result::failed;
        // The umask may have removed mode bits at creation.
        fchmod(file, exec ? 0700 : 0600);
        while (size > 0) {
            if (stop_requested()) {
                close(file);
                return unpack_result::stopped;
            }
            std::size_t n = size < write_chunk_size ? size : write_chunk_size;
            read_attached_data(chunk, n);
            if (write(file, chunk, n) != static_cast<ssize_t>(n)) {
                close(file);
                return unpack_result::failed;
            }
            size -= n;
        }
        if (fsync(file) != 0 || close(file) != 0) return unpack_result::failed;
    }
    close_attached_data();
    return unpack_result::done;
}
