# find_package(Torvel): the installed packer, and torvel_add_onefile() to pack a main
# library and its files into one executable. Use it from a project cross-compiled for
# x86_64 Windows, with the toolchain file installed beside this file:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/Torvel/mingw-w64-x86_64.cmake
#         -DCMAKE_PREFIX_PATH=<prefix> ...
get_filename_component(_torvel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(TORVEL_PACK "${_torvel_prefix}/bin/torvel-pack" CACHE FILEPATH "The torvel packer")
if(NOT EXISTS "${TORVEL_PACK}")
  set(Torvel_FOUND FALSE)
  set(Torvel_NOT_FOUND_MESSAGE "torvel-pack not found at ${TORVEL_PACK}")
  return()
endif()
# The dependency file that torvel-pack writes names absolute paths, which Ninja needs
# rewritten relative to the build folder (policy CMP0116); functions keep the policies in
# force where they are defined.
cmake_policy(PUSH)
cmake_policy(SET CMP0116 NEW)
include("${CMAKE_CURRENT_LIST_DIR}/TorvelOnefile.cmake")
cmake_policy(POP)
