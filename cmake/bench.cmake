# cvx-icons-bench: `make bench`, the item-icon batch at growing sizes.
add_executable(cvx-icons-bench ${CMAKE_SOURCE_DIR}/bench/icons_bench.cpp)
target_link_libraries(cvx-icons-bench PRIVATE cvx_lib)
