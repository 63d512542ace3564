# The install's disk steps on a loop-backed eMMC against the same steps by
# hand (blkdiscard, sfdisk, mkfs.btrfs, btrfs subvolume create).
add_executable(bench_install_disk ${CMAKE_CURRENT_LIST_DIR}/install_disk.cpp)
target_link_libraries(bench_install_disk PRIVATE brannix_controller brannix_test_storage)
target_include_directories(bench_install_disk PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_install_disk PRIVATE BRANNIX_DISK_TOOLS="$<TARGET_FILE:brannix-disk-tools>")
add_dependencies(bench_install_disk brannix-disk-tools)
set_target_properties(bench_install_disk PROPERTIES
  OUTPUT_NAME install_disk
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
