// The decoding of the splash picture (a PNG or BMP file that the packer checked and stored in
// the progress resource) into the pixels the progress window draws, with the system's imaging
// component (windowscodecs through ole32, loaded here only, at the first call). The progress
// thread alone calls it; no state: the pixels are the caller's, freed with VirtualFree.
#pragma once

#include <windows.h>

#include <cstdint>

// Decodes the picture file[0..file_bytes) of width x height into *pixels: 32-bit BGRA rows
// top-down, its transparent parts laid over white (the window's background). False, with nothing
// kept, on any failure (a library that can't be loaded, a picture that can't be decoded or whose
// size is not the one given).
bool decode_splash_picture(const unsigned char* file, DWORD file_bytes, std::uint32_t width,
                           std::uint32_t height, void** pixels);
