# torvel_add_onefile(<target> MAIN <dll target or file>
#                    [OUTPUT <file.exe>] [FILES <file>[=<name>]...] [DIRECTORIES <dir>...]
#                    [PACK_ARGS <arg>...])
# Packs MAIN (record 0) and the given files and directory trees with torvel-pack and
# links them with the launcher into one executable (default ${target}.exe in the
# current binary directory). Needs TORVEL_PACK and TORVEL_LINK_DIR.
function(torvel_add_onefile target)
  cmake_parse_arguments(ARG "" "MAIN;OUTPUT" "FILES;DIRECTORIES;PACK_ARGS;DEPENDS" ${ARGN})
  if(NOT ARG_MAIN)
    message(FATAL_ERROR "torvel_add_onefile(${target}): MAIN is required")
  endif()
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  endif()
  set(depends ${ARG_DEPENDS})
  if(TARGET ${ARG_MAIN})
    set(main $<TARGET_FILE:${ARG_MAIN}>)
    list(APPEND depends ${ARG_MAIN})
  else()
    set(main ${ARG_MAIN})
    list(APPEND depends ${ARG_MAIN})
  endif()
  set(adds)
  foreach(f IN LISTS ARG_FILES)
    list(APPEND adds --add ${f})
    string(REGEX REPLACE "=[^>]*$" "" f_path "${f}")
    list(APPEND depends ${f_path})
  endforeach()
  foreach(d IN LISTS ARG_DIRECTORIES)
    list(APPEND adds --add ${d})
    file(GLOB_RECURSE d_files CONFIGURE_DEPENDS ${d}/*)
    list(APPEND depends ${d_files})
  endforeach()
  if(TARGET torvel_link_inputs)
    # A custom target only orders the build; the files make a changed launcher re-link.
    list(APPEND depends torvel_link_inputs ${TORVEL_LINK_FILES})
  endif()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${TORVEL_PACK} --quiet --launcher-dir ${TORVEL_LINK_DIR}
            -o ${ARG_OUTPUT} --main ${main} ${adds} ${ARG_PACK_ARGS}
    DEPENDS ${depends} ${TORVEL_PACK}
    COMMENT "Packing ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
