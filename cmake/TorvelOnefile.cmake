# torvel_add_onefile(<target> MAIN <dll target or file>[=<name>] | RUN <program target or file>[=<name>]
#                    [OUTPUT <file.exe>] [FILES <file>[=<name>]...] [DIRECTORIES <dir>[=<name>]...]
#                    [CACHE [CACHE_NAME <name>]]
#                    [PACK_ARGS <arg>...] [DEPENDS <target or file>...])
# Packs MAIN (record 0; RUN: a program, --run) and the given files and directory trees into one executable with
# torvel-pack (default ${target}.exe in the current binary directory). =<name> names record 0
# in the run's folder (RUN app=bin/app.exe: a program that looks for its files in ../lib).
# torvel-pack writes
# a dependency file listing every file and folder it read, so the executable is packed
# again when any of them changes, or a file is added to or removed from a folder.
# CACHE makes a cached executable (torvel-pack --cache): only its first start unpacks, into
# the user's local application-data folder, under CACHE_NAME or the output's name.
# Needs TORVEL_PACK; TORVEL_PACK_DEPENDS (optional) is what packing waits for.
function(torvel_add_onefile target)
  cmake_parse_arguments(ARG "CACHE" "MAIN;RUN;OUTPUT;CACHE_NAME" "FILES;DIRECTORIES;PACK_ARGS;DEPENDS" ${ARGN})
  # RUN names a program (--run) in place of the main library (--main).
  set(entry_option --main)
  if(ARG_RUN)
    if(ARG_MAIN)
      message(FATAL_ERROR "torvel_add_onefile(${target}): give MAIN or RUN, not both")
    endif()
    set(ARG_MAIN ${ARG_RUN})
    set(entry_option --run)
  endif()
  if(NOT ARG_MAIN)
    message(FATAL_ERROR "torvel_add_onefile(${target}): MAIN or RUN is required")
  endif()
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  endif()
  set(depends ${ARG_DEPENDS})
  # <target or file>=<name>: split at the first '=' unless the whole is a target or a file, as
  # torvel-pack reads PATH=NAME.
  set(main_path ${ARG_MAIN})
  set(main_name "")
  if(NOT TARGET "${ARG_MAIN}" AND NOT EXISTS "${ARG_MAIN}" AND ARG_MAIN MATCHES "^([^=]+)=(.+)$")
    set(main_path ${CMAKE_MATCH_1})
    set(main_name "=${CMAKE_MATCH_2}")
  endif()
  if(TARGET ${main_path})
    set(main $<TARGET_FILE:${main_path}>${main_name})
  else()
    set(main ${main_path}${main_name})
  endif()
  # The targets and generated files named here order the build; the dependency file covers
  # what is on disk.
  list(APPEND depends ${main_path})
  set(adds)
  foreach(f IN LISTS ARG_FILES ARG_DIRECTORIES)
    list(APPEND adds --add ${f})
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    string(REGEX REPLACE "=[^>]*$" "" f_path "${f}")
    list(APPEND depends ${f_path})
  endforeach()
  set(cache_args)
  if(ARG_CACHE)
    list(APPEND cache_args --cache)
    if(ARG_CACHE_NAME)
      list(APPEND cache_args --cache-name ${ARG_CACHE_NAME})
    endif()
  elseif(ARG_CACHE_NAME)
    message(FATAL_ERROR "torvel_add_onefile(${target}): CACHE_NAME needs CACHE")
  endif()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${TORVEL_PACK} --quiet --depfile ${ARG_OUTPUT}.d
            -o ${ARG_OUTPUT} ${entry_option} ${main} ${adds} ${cache_args} ${ARG_PACK_ARGS}
    DEPENDS ${depends} ${TORVEL_PACK} ${TORVEL_PACK_DEPENDS}
    DEPFILE ${ARG_OUTPUT}.d
    COMMENT "Packing ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
