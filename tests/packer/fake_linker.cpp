// Stands in for the MinGW-w64 linker in the command-line tests:
//   fake_linker -o OUT OBJECT [ARGS...]
// writes a small PE image whose ".rdata" section holds some other constants followed by the
// object's section, as a real link would place it. Exits 1 on a malformed call. With the
// argument --interrupt-parent it first sends SIGINT to the process that started it, as a
// Ctrl-C in the terminal would.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "packer/pe_image.h"
#include "tests/packer/test_support.h"

int main(int argc, char** argv) {
  using namespace torvel;
  if (argc < 4 || std::string(argv[1]) != "-o") {
    std::fprintf(stderr, "fake_linker: expected -o OUT OBJECT\n");
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--interrupt-parent") ::kill(::getppid(), SIGINT);
  }
  const auto object = test::read_file(argv[3]);
  const std::byte* section_header = object.data() + 20;
  const std::uint32_t size = read_u32(section_header + 16);
  const std::uint32_t offset = read_u32(section_header + 20);
  test::bytes rdata = test::to_bytes("constants of the launcher");
  rdata.resize(32, std::byte{0});
  rdata.insert(rdata.end(), object.begin() + offset, object.begin() + offset + size);
  test::write_file(argv[2], test::make_pe({.rdata = rdata}));
  return 0;
}
