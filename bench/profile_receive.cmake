# A profile pack received by the installer against `zstd -dc | btrfs
# receive` on the same loop-backed Btrfs, and against its limits (the pure
# decompression, `btrfs receive -f` of the decompressed stream).
add_executable(bench_profile_receive ${CMAKE_CURRENT_LIST_DIR}/profile_receive.cpp)
target_link_libraries(bench_profile_receive PRIVATE brannix_controller brannix_test_bundle brannix_test_storage)
target_include_directories(bench_profile_receive PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set_target_properties(bench_profile_receive PROPERTIES
  OUTPUT_NAME profile_receive
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
