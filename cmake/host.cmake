# Host half: the packer and its tests. The packer carries the launcher image, which the
# Windows half links (build it first: scripts/build does).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TORVEL_BUILD_ROOT}/bin)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
set(TORVEL_PACKER_ZSTD PkgConfig::ZSTD)
find_package(GTest REQUIRED)
add_subdirectory(packer)
add_subdirectory(tests/packer)

# Every C++ source of the tree keeps the layout of its .clang-format.
add_test(NAME source_layout COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/format --check)

# Installed: bin/torvel-pack (self-contained), and the CMake package with the MinGW-w64
# toolchain file in lib/cmake/Torvel.
install(FILES cmake/TorvelConfig.cmake cmake/TorvelOnefile.cmake cmake/mingw-w64-x86_64.cmake
  DESTINATION lib/cmake/Torvel)
