# The time until a local bundle can be installed while every network source
# of the catalog query trickles its answers, against the query with those
# sources refusing at once.
add_executable(bench_slow_network ${CMAKE_CURRENT_LIST_DIR}/slow_network.cpp)
target_link_libraries(bench_slow_network PRIVATE brannix_controller brannix_test_http brannix_test_bundle
  brannix_test_common)
target_include_directories(bench_slow_network PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set_target_properties(bench_slow_network PROPERTIES
  OUTPUT_NAME slow_network
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
