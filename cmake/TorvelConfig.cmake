# find_package(Torvel): the packer and the launcher's link inputs of an installed
# torvel, and torvel_add_onefile() to pack a main library and its files into one
# executable. Use it from a project cross-compiled for x86_64 Windows with MinGW-w64.
get_filename_component(_torvel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(TORVEL_PACK "${_torvel_prefix}/bin/torvel-pack" CACHE FILEPATH "The torvel packer")
set(TORVEL_LINK_DIR "${_torvel_prefix}/lib/torvel" CACHE PATH "The launcher's link inputs")
if(NOT EXISTS "${TORVEL_PACK}")
  set(Torvel_FOUND FALSE)
  set(Torvel_NOT_FOUND_MESSAGE "torvel-pack not found at ${TORVEL_PACK}")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/TorvelOnefile.cmake")
