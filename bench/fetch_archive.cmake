# Download, digest and unpack benchmarks: bench/unpack, bench/fetch and
# bench/hash in the build tree, timed from outside against zstd | tar,
# curl | sha256sum and sha256sum.
foreach(name unpack fetch hash)
  add_executable(bench_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE brannix_core)
  set_target_properties(bench_${name} PROPERTIES
    OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endforeach()
