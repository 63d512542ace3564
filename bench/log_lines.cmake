# Log lines through a Controller with the frontends' two listeners, against
# a locked deque that keeps the same lines.
add_executable(bench_log_lines ${CMAKE_CURRENT_LIST_DIR}/log_lines.cpp)
target_link_libraries(bench_log_lines PRIVATE brannix_controller)
set_target_properties(bench_log_lines PROPERTIES
  OUTPUT_NAME log_lines
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
