# Windows half: the launcher image, the Windows test programs and the executables packed
# for the tests. Test programs run under Wine through ctest.
# Where the launcher's library, resources and image go.
set(TORVEL_LINK_DIR ${TORVEL_BUILD_ROOT}/lib/torvel)
set(TORVEL_DEPS ${TORVEL_BUILD_ROOT}/deps/mingw CACHE PATH "MinGW builds of zstd and GoogleTest")
set(TORVEL_PACK ${TORVEL_BUILD_ROOT}/bin/torvel-pack CACHE FILEPATH "The host packer")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(MAKE_DIRECTORY ${TORVEL_LINK_DIR})

add_library(zstd_decompress STATIC IMPORTED)
set_target_properties(zstd_decompress PROPERTIES
  IMPORTED_LOCATION ${TORVEL_DEPS}/lib/libzstd_decompress.a
  INTERFACE_INCLUDE_DIRECTORIES ${TORVEL_DEPS}/include)

# The launcher proper, as a static library (entry point included), layer by layer
# from the bottom (see README.md, Layout).
add_library(torvel_launcher STATIC
  base/abnormal_end.cpp base/bounded.cpp base/fatal.cpp base/file_identity.cpp base/run_state.cpp
  paths/environment.cpp paths/own_path.cpp paths/runtime_spec.cpp
  payload/attached_data_image.cpp payload/attached_data_reader.cpp payload/locator_fields.cpp payload/cache_index_writer.cpp payload/decode_thread_windows.cpp
  payload/directories.cpp
  payload/close_pool.cpp payload/extraction.cpp payload/record_loop.cpp
  fs/canonical_path.cpp fs/dead_runs.cpp fs/deletion_pool.cpp fs/entry_deletion.cpp
  fs/place_check.cpp fs/rename_by_handle.cpp fs/run_token.cpp fs/tree_removal.cpp
  supervise/command_line.cpp supervise/launch.cpp supervise/progress.cpp supervise/progress_window.cpp supervise/splash_picture.cpp supervise/session_end.cpp supervise/stop.cpp supervise/console_tell.cpp
  cache/cache_root.cpp cache/cache_index.cpp cache/cache_folder.cpp cache/cached_run.cpp
  cache/old_builds.cpp
  launcher/main.cpp launcher/main_library.cpp launcher/program_entry.cpp launcher/run_sequence.cpp)
target_include_directories(torvel_launcher PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(torvel_launcher PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN
  _WIN32_WINNT=0x0A00 NOMINMAX)
# Paths in the objects (__FILE__, debug names) relative to the source folder: the image
# depends only on the sources.
target_compile_options(torvel_launcher PRIVATE ${TORVEL_WARNINGS} -O2 -fno-exceptions -fno-rtti
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
target_link_libraries(torvel_launcher PUBLIC zstd_decompress shell32 ntdll)
set_target_properties(torvel_launcher PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${TORVEL_LINK_DIR})

# The image's resources: manifest and icon group, compiled to one object.
set(TORVEL_ICON ${CMAKE_BINARY_DIR}/resources/launcher.ico)
add_custom_command(OUTPUT ${TORVEL_ICON}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/resources/make_icon.py ${TORVEL_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_icon.py ${CMAKE_SOURCE_DIR}/resources/icon_file.py
  COMMENT "Drawing the launcher icon")
add_custom_command(OUTPUT ${TORVEL_LINK_DIR}/torvel_resources.o
  COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
          -I ${CMAKE_SOURCE_DIR}/resources -I ${CMAKE_BINARY_DIR}/resources
          -i ${CMAKE_SOURCE_DIR}/resources/launcher.rc -o ${TORVEL_LINK_DIR}/torvel_resources.o
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/launcher.rc ${CMAKE_SOURCE_DIR}/resources/launcher.manifest
          ${TORVEL_ICON}
  COMMENT "Compiling the launcher's resources")

# shell32 is imported on first call: only a folder spec with {HOME} (or {CACHE_DIR} where
# the registry has no value) calls it, never a default start. dlltool names the
# library's members and symbols after its output path unless given a prefix: made in its
# folder under a relative name with a fixed prefix, the library (and so the launcher image)
# is the same in every build folder.
set(TORVEL_SHELL32_DELAY ${TORVEL_LINK_DIR}/libshell32_delay.a)
add_custom_command(OUTPUT ${TORVEL_SHELL32_DELAY}
  COMMAND ${TORVEL_CROSS}-dlltool --input-def ${CMAKE_SOURCE_DIR}/cmake/shell32_delay.def
          --output-delaylib libshell32_delay.a --temp-prefix shell32_delay
  WORKING_DIRECTORY ${TORVEL_LINK_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/shell32_delay.def
  COMMENT "Making the delay-load import library of shell32")

# The launcher image: the launcher linked once, with nothing attached. Both packers carry it
# inside them and write every packed executable from it (see packer/image_writer.h).
set(TORVEL_LAUNCHER_LINK_OPTIONS
  -municode -mwindows -static -s
  -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
  -Wl,--no-insert-timestamp
  -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
  -Wl,--major-os-version,6 -Wl,--minor-os-version,0
  -Wl,--stack,1048576
  # Sections at page-aligned file offsets: the system can then map the attached data (the
  # section the packer appends at the same alignment) straight from the file instead of
  # reading it in at every start.
  -Wl,--file-alignment,4096)

# torvel_launcher_image(<target> <output> [<archive linked before the launcher>...]): links
# an image as the launcher is linked; an archive given first may bring its own wWinMain
# (the benchmark's reference programs).
function(torvel_launcher_image target output)
  set(first ${ARGN})
  set(first_files ${ARGN})
  list(FILTER first_files EXCLUDE REGEX "^-")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_CXX_COMPILER} -o ${output} ${TORVEL_LAUNCHER_LINK_OPTIONS}
            ${TORVEL_LINK_DIR}/torvel_resources.o -Wl,--undefined=wWinMain ${first}
            $<TARGET_FILE:torvel_launcher> ${TORVEL_DEPS}/lib/libzstd_decompress.a libshell32_delay.a
            -lntdll
    # Its SHA-256 in the build's output, so that a release can be checked against it.
    COMMAND ${CMAKE_COMMAND} -E sha256sum ${output}
    # The linker orders the import tables' pieces by the path of the file they come from: the
    # delay-load library named relative to its folder sorts the same against the system's
    # import libraries (/usr/...) wherever the build lies.
    WORKING_DIRECTORY ${TORVEL_LINK_DIR}
    DEPENDS torvel_launcher $<TARGET_FILE:torvel_launcher> ${TORVEL_LINK_DIR}/torvel_resources.o
            ${TORVEL_SHELL32_DELAY} ${first_files}
    COMMENT "Linking ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
torvel_launcher_image(torvel_launcher_image ${TORVEL_LAUNCHER_IMAGE})

# torvel-pack.exe: the same packer for 64-bit Windows, one static executable with the same
# launcher image inside, beside the host packer in bin/.
add_library(zstd_pack STATIC IMPORTED)
set_target_properties(zstd_pack PROPERTIES
  IMPORTED_LOCATION ${TORVEL_DEPS}/lib/libzstd_pack.a
  INTERFACE_INCLUDE_DIRECTORIES ${TORVEL_DEPS}/include)
set(TORVEL_PACKER_ZSTD zstd_pack)
add_subdirectory(packer)
target_compile_definitions(torvel_packer PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

set_target_properties(torvel-pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TORVEL_BUILD_ROOT}/bin)

# The host packer packs the test executables. It must carry the launcher image of this build:
# scripts/build builds the image, then the host packer, then the rest of this build, and
# this check stops the build before anything is packed by a packer with another launcher.
set(TORVEL_PACK_CHECKED ${CMAKE_BINARY_DIR}/torvel-pack.checked)
add_custom_command(OUTPUT ${TORVEL_PACK_CHECKED}
  COMMAND ${CMAKE_COMMAND} -DPACK=${TORVEL_PACK}
          -DIMAGE=${TORVEL_LAUNCHER_IMAGE} -DSTAMP=${TORVEL_PACK_CHECKED}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_packer.cmake
  DEPENDS torvel_launcher_image ${TORVEL_LAUNCHER_IMAGE} ${TORVEL_PACK}
          ${CMAKE_SOURCE_DIR}/cmake/check_packer.cmake
  COMMENT "Checking that torvel-pack carries this launcher image"
  VERBATIM)
add_custom_target(torvel_pack_checked DEPENDS ${TORVEL_PACK_CHECKED})
# What every packing step of this build depends on (see TorvelOnefile.cmake).
set(TORVEL_PACK_DEPENDS torvel_pack_checked ${TORVEL_PACK_CHECKED})

include(cmake/TorvelOnefile.cmake)
add_subdirectory(tests)
add_subdirectory(examples)
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()

