// The capacity of the Linux launcher's path buffers: PATH_MAX, terminator included.
#pragma once

#include <cstddef>

inline constexpr std::size_t linux_path_capacity = 4096;  // bytes, terminator included
