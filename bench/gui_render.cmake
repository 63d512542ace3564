# Time of one full frame of the on-device interface's shared elements,
# rendered into the panel's gray buffer.
add_executable(bench_gui_render ${CMAKE_CURRENT_LIST_DIR}/gui_render.cpp)
target_link_libraries(bench_gui_render PRIVATE brannix_gui brannix_ui brannix_toolkit)
