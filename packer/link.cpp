/*
 * Reads the launcher's linker command from a directory and runs it on an object that holds the
 * attached data. read_link_inputs turns the two text files into a link_inputs with the directory's
 * absolute path filled in. run_linker puts the output and the object ahead of those arguments,
 * starts the process, waits for it and checks that the output exists. Nothing is kept between
 * calls, and a failure to read, start or link ends as io_error.
 */
#include "packer/link.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "packer/errors.h"

extern char** environ;

namespace torvel {
namespace fs = std::filesystem;

namespace {

std::string substitute_dir(std::string text, const std::string& dir) {
  static const std::string placeholder = "@DIR@";
  // The search goes on behind the inserted path, so a directory whose own path contains the
  // placeholder is not expanded again without end.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + dir.size())) {
    text.replace(at, placeholder.size(), dir);
  }
  return text;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw io_error("cannot read the launcher's link inputs: '" + path.string() + "' is missing");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // A file with CRLF line ends leaves a '\r' here, which would otherwise become part of the
    // argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  if (in.bad()) throw io_error("cannot read '" + path.string() + "'");
  return lines;
}

}  // namespace

link_inputs read_link_inputs(const fs::path& dir) {
  std::error_code ec;
  const std::string absolute = fs::absolute(dir, ec).lexically_normal().string();
  const auto linker = read_lines(dir / "linker.txt");
  if (linker.empty()) throw io_error("cannot link: '" + (dir / "linker.txt").string() + "' names no linker");
  link_inputs inputs;
  inputs.linker = substitute_dir(linker.front(), absolute);
  for (const auto& line : read_lines(dir / "link.rsp")) inputs.arguments.push_back(substitute_dir(line, absolute));
  return inputs;
}

fs::path default_launcher_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("lib") / "torvel";
  return (self.parent_path().parent_path() / "lib" / "torvel").lexically_normal();
}

void run_linker(const link_inputs& inputs, const fs::path& object, const fs::path& output) {
  std::vector<std::string> args{inputs.linker, "-o", output.string(), object.string()};
  args.insert(args.end(), inputs.arguments.begin(), inputs.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn call has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A linker named without a slash is looked up in PATH.
  const int started = inputs.linker.find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (started != 0) throw io_error("cannot start the linker '" + inputs.linker + "': " + errno_text(started));
  int status = 0;
  // A signal handled during the wait makes waitpid fail with EINTR while the child still runs, so
  // the wait starts again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw io_error("cannot wait for the linker: " + errno_text(errno));
  }
  if (WIFSIGNALED(status)) {
    throw io_error("the linker '" + inputs.linker + "' was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    throw io_error("the linker '" + inputs.linker + "' failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  std::error_code ec;
  if (!fs::is_regular_file(output, ec)) {
    throw io_error("the linker '" + inputs.linker + "' reported success but wrote no '" + output.string() + "'");
  }
}

}  // namespace torvel
