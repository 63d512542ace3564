# The listing and the opening of a large archive bundle whose manifest
# comes first, against reading it whole, `zstd -dc` and `tar -xO`.
add_executable(bench_list_archive ${CMAKE_CURRENT_LIST_DIR}/list_archive.cpp)
target_link_libraries(bench_list_archive PRIVATE brannix_core)
set_target_properties(bench_list_archive PROPERTIES
  OUTPUT_NAME list_archive
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
