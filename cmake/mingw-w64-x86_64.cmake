# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TORVEL_CROSS x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TORVEL_CROSS}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORVEL_CROSS}-g++-posix)
set(CMAKE_RC_COMPILER ${TORVEL_CROSS}-windres)
set(CMAKE_AR ${TORVEL_CROSS}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TORVEL_CROSS}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${TORVEL_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Installed with torvel (as <prefix>/lib/cmake/Torvel/mingw-w64-x86_64.cmake): the prefix is
# a root as well, so that find_package(Torvel) finds the package through
# CMAKE_PREFIX_PATH=<prefix>, which a cross build otherwise looks for only below the
# MinGW-w64 root.
get_filename_component(_torvel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(EXISTS "${_torvel_prefix}/lib/cmake/Torvel/TorvelConfig.cmake")
  list(APPEND CMAKE_FIND_ROOT_PATH "${_torvel_prefix}")
endif()
