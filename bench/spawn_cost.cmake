# What one tool's start costs at two resident sizes, plainly, fed and in a
# PID namespace of its own, against posix_spawnp and fork + execve.
add_executable(bench_spawn_cost ${CMAKE_CURRENT_LIST_DIR}/spawn_cost.cpp)
target_link_libraries(bench_spawn_cost PRIVATE brannix_core)
set_target_properties(bench_spawn_cost PROPERTIES
  OUTPUT_NAME spawn_cost
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
