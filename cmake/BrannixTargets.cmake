# Shared helpers for the project's targets and tests.

include(GoogleTest)

# brannix_topic_sources(OUT BASE topic...): every .cpp below BASE/<topic>/.
# A topic written "name:flat" takes only the folder's own files, not its
# subfolders (which another library may own). A topic without sources is
# a configuration error, so a moved or misspelt folder cannot drop code.
function(brannix_topic_sources out base)
  set(files)
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "^(.*):flat$")
      set(topic ${CMAKE_MATCH_1})
      file(GLOB found CONFIGURE_DEPENDS ${base}/${topic}/*.cpp)
    else()
      set(topic ${entry})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${base}/${topic}/*.cpp)
    endif()
    if(NOT found)
      message(FATAL_ERROR "no sources in ${base}/${topic}")
    endif()
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# brannix_test_pch(target...): the targets' sources start from the tests'
# precompiled header, when the build has one. Only for targets that link
# GoogleTest and fmt, whose macros the header was made with.
function(brannix_test_pch)
  if(NOT TARGET brannix_test_pch)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM brannix_test_pch)
  endforeach()
endfunction()

# brannix_test(NAME n LABEL l SOURCES ... [LIBS ...] [SUPPORT ...] [ROOT] [PORTABLE] [TIMEOUT s])
# One GoogleTest executable; every test in it gets the CTest label.
# SUPPORT names the test machinery it needs (tests/support): common, http,
# bundle, storage, installed, ufs, display, gui, program, tmux, controller.
# ROOT tests need root (loop devices, mounts); each works on loop devices
# and in mount namespaces of its own, so they run beside the others.
# PORTABLE tests need neither root nor the host's devices: the board build
# runs them under emulation and disables the others; the few portable tests
# that reach past the emulator skip there (tests/support/emulation.hpp).
set(BRANNIX_TEST_LABELS base core fetch archive bundle catalog storage ufs controller menu install cli tui
    display toolkit gui fuzz)
function(brannix_test)
  cmake_parse_arguments(T "ROOT;PORTABLE" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;SUPPORT" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "brannix_test(${T_NAME}) needs a LABEL")
  endif()
  if(NOT T_LABEL IN_LIST BRANNIX_TEST_LABELS)
    message(FATAL_ERROR "brannix_test(${T_NAME}): unknown label ${T_LABEL} (one of ${BRANNIX_TEST_LABELS})")
  endif()
  if(T_ROOT AND T_PORTABLE)
    message(FATAL_ERROR "brannix_test(${T_NAME}): a ROOT test cannot be PORTABLE")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(support)
  foreach(name IN LISTS T_SUPPORT)
    if(NOT TARGET brannix_test_${name})
      message(FATAL_ERROR "brannix_test(${T_NAME}): no test support library ${name}")
    endif()
    list(APPEND support brannix_test_${name})
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  if(BRANNIX_PORTABLE_TESTS_ONLY AND NOT T_PORTABLE)
    # Buildable by name, but neither built by default nor registered.
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  else()
    set_property(GLOBAL APPEND PROPERTY BRANNIX_REGISTERED_TESTS ${T_NAME})
  endif()
  # tests-<label> builds every executable of one label (for partial runs).
  if(NOT TARGET tests-${T_LABEL})
    add_custom_target(tests-${T_LABEL})
  endif()
  add_dependencies(tests-${T_LABEL} ${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  brannix_test_pch(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE BRANNIX_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(CMAKE_CROSSCOMPILING AND NOT T_PORTABLE)
    list(APPEND props DISABLED TRUE)
  endif()
  if(BRANNIX_PORTABLE_TESTS_ONLY AND NOT T_PORTABLE)
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${props})
endfunction()

# brannix_build_only_when_needed(DIR): with BRANNIX_PORTABLE_TESTS_ONLY, the
# libraries and programs made in DIR and below are built only when a test
# that is built links or runs them.
function(brannix_build_only_when_needed dir)
  if(NOT BRANNIX_PORTABLE_TESTS_ONLY)
    return()
  endif()
  get_property(registered GLOBAL PROPERTY BRANNIX_REGISTERED_TESTS)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" AND NOT target IN_LIST registered)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    brannix_build_only_when_needed(${subdirectory})
  endforeach()
endfunction()
