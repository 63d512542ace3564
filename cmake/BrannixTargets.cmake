# Shared helpers for the project's targets and tests.

include(GoogleTest)

# brannix_topic_sources(OUT BASE topic...): every .cpp below BASE/<topic>/.
function(brannix_topic_sources out base)
  set(files)
  foreach(topic IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${base}/${topic}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# brannix_test(NAME n LABEL l SOURCES ... LIBS ... [ROOT] [PORTABLE])
# One GoogleTest executable; every test in it gets the CTest label.
# ROOT tests (loop devices, mounts) run one at a time.
# PORTABLE tests need neither root nor the host's devices: the board
# build runs them under emulation and disables the others; the few
# portable tests that reach past the emulator skip there
# (tests/support/emulation.hpp).
function(brannix_test)
  cmake_parse_arguments(T "ROOT;PORTABLE" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "brannix_test(${T_NAME}) needs a LABEL")
  endif()
  if(T_ROOT AND T_PORTABLE)
    message(FATAL_ERROR "brannix_test(${T_NAME}): a ROOT test cannot be PORTABLE")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brannix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ROOT)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(CMAKE_CROSSCOMPILING AND NOT T_PORTABLE)
    list(APPEND props DISABLED TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
