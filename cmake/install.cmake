# cvx-install-driver: start_install / verify_files through the real registry
# in a process of its own, for the crash test and the install benchmark.
add_executable(cvx-install-driver ${CMAKE_SOURCE_DIR}/tests/fixtures/install_driver.cpp)
target_link_libraries(cvx-install-driver PRIVATE cvx_lib)

# cvx-install-bench: `make bench`, the install and verify benchmark.
if(TARGET cvx_devserver)
  add_executable(cvx-install-bench ${CMAKE_SOURCE_DIR}/bench/install_bench.cpp)
  target_link_libraries(cvx-install-bench PRIVATE cvx_devserver fmt::fmt)
endif()
