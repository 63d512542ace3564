# Download, digest and unpack benchmarks: bench/unpack, bench/fetch and
# bench/hash in the build tree, timed from outside against `zstd -dc | tar
# -x`, `curl | openssl dgst -sha256` and `openssl dgst -sha256`, and
# against their limits: `zstd -dc > file` on the same filesystem, `curl -o
# /dev/null` and `cat > /dev/null`.
foreach(name unpack fetch hash)
  add_executable(bench_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE brannix_core)
  set_target_properties(bench_${name} PROPERTIES
    OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endforeach()
