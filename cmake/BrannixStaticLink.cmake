# The statically linked program that ships: a static PIE (laid out anew at
# each start), and relinked whenever any file its link reads changes.
#
# Debian installs a package's files with the times they had when the
# package was built, so an upgraded archive can be older than a program
# linked before the upgrade: a file dependency alone (which Ninja compares
# by time) would not relink it. So every file the link reads is a file
# dependency, and a stamp of those files (their inode, size and times,
# the change time included, which an install always sets) is taken at
# each build and rewritten only when one changed; the program depends on
# the stamp too.

# brannix_static_archive(OUT name [DIRS dir...]): the full path of
# lib<name>.a, as a static link takes it: from DIRS first, then from the
# compiler's own search path. A name without an archive fails the
# configuration.
function(brannix_static_archive out name)
  cmake_parse_arguments(A "" "" "DIRS" ${ARGN})
  foreach(dir IN LISTS A_DIRS)
    if(EXISTS ${dir}/lib${name}.a)
      file(REAL_PATH ${dir}/lib${name}.a found)
      set(${out} ${found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "the static link needs lib${name}.a, which is neither in ${A_DIRS} nor where "
      "${CMAKE_CXX_COMPILER} looks: install its -dev package (script/bootstrap)")
  endif()
  file(REAL_PATH ${found} found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# brannix_static_program(target ARCHIVES archive... [OPTIONS option...]):
# links the program as
# a static PIE with the archives (full paths) it takes, and makes every
# file that link reads a dependency of it: the archives, and what the
# compiler adds (start files, libstdc++, libgcc, the C library and the
# archives its linker scripts name), found once here by a trial link of
# an empty program with the same flags and the link OPTIONS its libraries
# add (-pthread). The program's real link writes
# the files it read into <target>.link-inputs beside it, which the test
# of the build rules compares with the build's dependencies.
function(brannix_static_program target)
  cmake_parse_arguments(P "" "" "ARCHIVES;OPTIONS" ${ARGN})
  set(flags -static-pie)
  # The libraries' targets name their archives for such a program alone.
  # No library search path: a static PIE relocates itself as it starts,
  # and the C library's code that does it stops at one.
  set_target_properties(${target} PROPERTIES BRANNIX_STATIC_PROGRAM ON SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  target_link_options(${target} PRIVATE ${flags}
    -Wl,--dependency-file=$<TARGET_FILE:${target}>.link-inputs)

  get_directory_property(directory_options LINK_OPTIONS)
  separate_arguments(compiler_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  set(trial ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}-trial-link)
  file(MAKE_DIRECTORY ${trial})
  file(WRITE ${trial}/empty.cpp "int main() { return 0; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${compiler_flags} -c ${trial}/empty.cpp -o ${trial}/empty.o
    COMMAND_ECHO NONE RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT failed)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} ${compiler_flags} ${directory_options} ${flags} ${P_OPTIONS} ${trial}/empty.o
        ${P_ARCHIVES} -o ${trial}/empty -Wl,--dependency-file=${trial}/inputs
      RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(failed)
    message(FATAL_ERROR "a static PIE does not link here (${CMAKE_CXX_COMPILER} -static-pie):\n${output}")
  endif()
  brannix_read_dependency_file(${trial}/inputs inputs)
  list(REMOVE_ITEM inputs ${trial}/empty.o)
  set(files ${P_ARCHIVES} ${inputs})
  list(REMOVE_DUPLICATES files)
  list(SORT files)

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.link-files)
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listed}\n")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.link-stamp)
  # The output that is never made runs the stamp's command at every build;
  # the stamp is its by-product, which Ninja looks at again after the
  # command (restat), so the program relinks only when it was rewritten.
  set(always ${CMAKE_CURRENT_BINARY_DIR}/${target}.link-stamp-check)
  add_custom_command(OUTPUT ${always} BYPRODUCTS ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFILES=${list_file} -DSTAMP=${stamp}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BrannixLinkStamp.cmake
    COMMENT "Looking for changed files of the static link of ${target}" VERBATIM)
  set_source_files_properties(${always} PROPERTIES SYMBOLIC TRUE)
  add_custom_target(${target}-link-stamp DEPENDS ${always})
  add_dependencies(${target} ${target}-link-stamp)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files} ${stamp})
endfunction()

# brannix_read_dependency_file(file OUT): the real paths a make-style
# dependency file (as the linkers write it) names after its target.
function(brannix_read_dependency_file file out)
  file(READ ${file} text)
  # Continuation lines joined, then everything after the first "target:".
  string(REPLACE "\\\n" " " text "${text}")
  string(REGEX REPLACE "^[^\n]*[^\\\\]: *" "" text "${text}")
  string(REGEX REPLACE "\n.*" "" text "${text}")
  # Escaped spaces kept inside their names.
  string(ASCII 1 space)
  string(REPLACE "\\ " "${space}" text "${text}")
  string(REGEX REPLACE "[ \t]+" ";" words "${text}")
  set(paths)
  foreach(word IN LISTS words)
    if(word STREQUAL "")
      continue()
    endif()
    string(REPLACE "${space}" " " word "${word}")
    file(REAL_PATH ${word} path)
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
