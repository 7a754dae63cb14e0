// The launcher image inside torvel-pack: the launcher executable as the build linked it, with
// nothing attached. It is compiled into the packer (packer/embed_launcher.cmake writes the
// sources that include it), so that torvel-pack is one file and always packs the launcher of
// its own build.
#pragma once

#include <cstddef>
#include <span>

namespace torvel {

std::span<const std::byte> embedded_launcher_image();

// SHA-256 of the image, 64 lowercase hexadecimal digits (shown by --version).
const char* embedded_launcher_digest();

// The Linux launcher image (an ELF executable with the same locator), and its SHA-256.
std::span<const std::byte> embedded_linux_launcher_image();
const char* embedded_linux_launcher_digest();

}  // namespace torvel
