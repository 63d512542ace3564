# One whole real install through the Controller against the same steps by
# hand (tee + openssl dgst, blkdiscard, sfdisk, dd, mkfs.btrfs, zstd | btrfs
# receive, chroot kernel-install, branmeta) and against those steps with
# each data step at its limit (cat, btrfs receive -f).
add_executable(bench_install_whole ${CMAKE_CURRENT_LIST_DIR}/install_whole.cpp)
target_link_libraries(bench_install_whole PRIVATE brannix_controller brannix_test_install brannix_test_storage
  brannix_test_bundle)
target_include_directories(bench_install_whole PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_install_whole PRIVATE BRANNIX_DISK_TOOLS="$<TARGET_FILE:brannix-disk-tools>")
add_dependencies(bench_install_whole brannix-disk-tools)
set_target_properties(bench_install_whole PROPERTIES
  OUTPUT_NAME install_whole
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
