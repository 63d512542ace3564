# The terminal frontend's refresh of a state copy with a 400-line log on a
# wide pseudo-terminal, against a frame at 60 Hz.
add_executable(bench_tui_refresh ${CMAKE_CURRENT_LIST_DIR}/tui_refresh.cpp)
target_link_libraries(bench_tui_refresh PRIVATE brannix_tui PkgConfig::PC_finalcut)
set_target_properties(bench_tui_refresh PROPERTIES
  OUTPUT_NAME tui_refresh
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
