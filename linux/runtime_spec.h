// The Linux launcher's folder specs at run time (--unpack-dir, --cache-dir; the rules in
// payload/linux_folder_spec.h): expanded into a full path, made where missing, opened.
// Main thread only; no state of its own between calls (the environment and /proc/self/exe
// give the values). Fixed buffers, caller-owned outputs.
#pragma once

#include <cstddef>

// Expands the spec (UTF-16 units in wchar_t, terminated, as read_folder_spec gives it) into out
// (capacity bytes) as a UTF-8 path. The spec must pass linux_folder_spec_refusal; its tokens:
// {TEMP} $TMPDIR when it is a full path, else /tmp; {HOME} $HOME; {CACHE_DIR} $XDG_CACHE_HOME,
// else {HOME}/.cache; {RUNTIME_DIR} $XDG_RUNTIME_DIR; {PROGRAM_DIR} the folder of this
// executable (/proc/self/exe) and {PROGRAM_BASE} its file name (a variable counts only when it
// holds a full path). Repeated '/' are made one and final ones dropped; the result must be a
// full path with no "." or ".." part. False when the spec is refused, a token has no value, the
// result does not fit, or it is not such a path; out then holds what was expanded so far.
bool expand_linux_folder_spec(const wchar_t* spec, char* out, std::size_t capacity);

// The spec as UTF-8 text for a report (capacity bytes); "?" for a unit that is no character.
void linux_spec_text(const wchar_t* spec, char* out, std::size_t capacity);

// Opens the folder at path (a full path from expand_linux_folder_spec) and returns its
// descriptor, making every missing folder on the way (mkdirat, mode 0777 less the umask, as
// mkdir -p makes them). The folders above it are taken as they are, links included (they are
// the user's or the administrator's); with last_no_link, the folder itself must be no link.
// -1 with errno on failure; when a part is a file (or the last part a link), in_the_way gets
// that part's path (capacity bytes), else it is made empty.
int open_or_make_folder(const char* path, bool last_no_link, char* in_the_way,
                        std::size_t capacity);

// The run's base from --unpack-dir: when the executable carries that spec, its folder, expanded,
// made and opened, into *fd and path (linux_path_capacity bytes), and true; false when it
// carries none (the default base is chosen). A spec that can't be expanded, a folder that can't
// be made or opened (a file in the way is named), and a folder whose file system does not allow
// running programs (noexec; the next places are not tried: the developer chose this one) are
// fatal reports naming the option.
bool open_unpack_dir(int* fd, char* path);
