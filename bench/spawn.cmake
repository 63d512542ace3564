# bench/spawn in the build tree: ms per start of a tool through the spawn
# helper and the runner, at two resident sizes, against fork + execve and
# posix_spawn by hand.
add_executable(bench_spawn ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp)
target_link_libraries(bench_spawn PRIVATE brannix_core)
set_target_properties(bench_spawn PROPERTIES
  OUTPUT_NAME spawn
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
