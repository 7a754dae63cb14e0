// SHA-256 (FIPS 180-4), for the content id of a cached executable's attached data. Written
// here so that the packer needs no crypto library; checked against the standard's examples in
// tests/packer/sha256_test.cpp. Not thread-safe per object; objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace torvel {

class sha256 {
 public:
  using digest = std::array<std::byte, 32>;

  sha256();
  // Adds bytes to the message; may be called any number of times.
  void update(std::span<const std::byte> data);
  // Pads the message and returns its digest; the object is spent afterwards.
  digest finish();

  // Lowercase hexadecimal of bytes.
  static std::string hex(std::span<const std::byte> bytes);

 private:
  void compress(const std::byte* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::byte, 64> block_{};
  std::size_t block_used_ = 0;
  std::uint64_t message_bytes_ = 0;
};

}  // namespace torvel
