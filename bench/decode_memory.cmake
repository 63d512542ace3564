# bench/decode_memory in the build tree: peak memory of the JSON decoders
# on the costliest documents within the size limit.
add_executable(bench_decode_memory ${CMAKE_CURRENT_LIST_DIR}/decode_memory.cpp)
target_link_libraries(bench_decode_memory PRIVATE brannix_core)
set_target_properties(bench_decode_memory PROPERTIES
  OUTPUT_NAME decode_memory
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
