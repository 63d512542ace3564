# Verify-first staging and a stream write of a large artifact, from a file
# and from the local test server, against tee/curl with openssl dgst by
# hand and against the pure transfer.
add_executable(bench_stage ${CMAKE_CURRENT_LIST_DIR}/stage.cpp)
target_link_libraries(bench_stage PRIVATE brannix_controller)
target_compile_definitions(bench_stage PRIVATE BRANNIX_HTTP_SERVE="$<TARGET_FILE:brannix-http-serve>")
add_dependencies(bench_stage brannix-http-serve)
set_target_properties(bench_stage PROPERTIES
  OUTPUT_NAME stage
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
