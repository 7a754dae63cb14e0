# Host half: the packer and its tests. The packer carries the launcher image, which the
# Windows half links (build it first: scripts/build does).
#
# With TORVEL_SANITIZE (a Clang build of its own, build/sanitize: scripts/test and
# scripts/fuzz make it), the packer and its tests are built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets of fuzz/ with libFuzzer; its programs stay
# in that build's own bin/.
option(TORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets" OFF)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(TORVEL_SANITIZE)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Coverage for libFuzzer in everything the fuzz targets call.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  set(TORVEL_PACKER_ZSTD PkgConfig::ZSTD)
else()
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TORVEL_BUILD_ROOT}/bin)
  # One file that runs on other Linux systems: linked statically, with libzstd built with
  # its worker threads by scripts/setup from Debian's sources (README, "Packing an
  # application").
  # A plain variable, not find_library's cached one: a tree configured before keeps no other
  # libzstd.a (Debian's has no worker threads).
  set(TORVEL_ZSTD_STATIC ${TORVEL_BUILD_ROOT}/deps/host/lib/libzstd.a)
  if(NOT EXISTS ${TORVEL_ZSTD_STATIC})
    message(FATAL_ERROR "${TORVEL_ZSTD_STATIC} is missing: run scripts/setup")
  endif()
  add_library(zstd_static STATIC IMPORTED)
  set_target_properties(zstd_static PROPERTIES IMPORTED_LOCATION ${TORVEL_ZSTD_STATIC}
    INTERFACE_INCLUDE_DIRECTORIES "${ZSTD_INCLUDE_DIRS}")
  set(TORVEL_PACKER_ZSTD zstd_static)
endif()
find_package(GTest REQUIRED)
# The Linux launcher before the packer that carries it (the sanitizer build takes the host
# build's image).
if(NOT TORVEL_SANITIZE)
  add_subdirectory(linux)
endif()
add_subdirectory(packer)
if(NOT TORVEL_SANITIZE)
  target_link_options(torvel-pack PRIVATE -static)
endif()
add_subdirectory(tests/packer)
if(NOT TORVEL_SANITIZE)
  add_subdirectory(tests/linux)
  # The Linux examples: the example application packed for Linux (scripts/demo runs it), and Jim
  # Tcl built from Debian's source package, packed with --run, its test suite compared.
  add_subdirectory(examples/hello/linux)
  add_subdirectory(examples/jimtcl)
endif()
if(TORVEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_subdirectory(fuzz)
endif()

# The launcher image built in two other folders is the same (it builds the image twice: a
# minute or two).
if(NOT TORVEL_SANITIZE)
  add_test(NAME launcher_image_reproducible COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/reproducible_image_test.sh
    ${CMAKE_SOURCE_DIR} ${TORVEL_BUILD_ROOT}/deps/mingw ${CMAKE_BINARY_DIR})
  set_tests_properties(launcher_image_reproducible PROPERTIES TIMEOUT 900)
endif()

# Every C++ source of the tree keeps the layout of its .clang-format.
add_test(NAME source_layout COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/format --check)

# Installed: bin/torvel-pack (self-contained), and the CMake package with the MinGW-w64
# toolchain file in lib/cmake/Torvel.
install(FILES cmake/TorvelConfig.cmake cmake/TorvelOnefile.cmake cmake/mingw-w64-x86_64.cmake
  DESTINATION lib/cmake/Torvel)
