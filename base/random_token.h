// The random part of a run folder's name ({RANDOM}), one rule for both launchers: 8 random bytes
// written as 11 characters of base64url without padding (ten full groups of six bits and one of
// four). Drawing the bytes is each system's own.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t random_token_length = 11;
// The characters of a {RANDOM} value (base64url).
inline constexpr char random_token_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// out: random_token_length characters and a terminator.
template <typename Char>
void encode_random_token(const unsigned char (&bytes)[8], Char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 8; i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < 8) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < 8) group |= bytes[i + 2];
        std::size_t characters = i + 2 < 8 ? 4 : (i + 1 < 8 ? 3 : 2);
        for (std::size_t k = 0; k < characters; ++k) {
            out[n++] = static_cast<Char>(random_token_alphabet[(group >> (18 - 6 * k)) & 0x3F]);
        }
    }
    out[n] = Char{0};
}
