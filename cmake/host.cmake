# Host half: the packer and its tests.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TORVEL_BUILD_ROOT}/bin)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(GTest REQUIRED)
add_subdirectory(packer)
add_subdirectory(tests/packer)
