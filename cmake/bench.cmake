# cvx-peer-bench: `make bench`, the peer server beside the download host,
# with and without an upload limit. Its scripted peer comes from the tests'
# support (cvx_peer_wire).
if(TARGET cvx_devserver)
  add_executable(cvx-peer-bench ${CMAKE_SOURCE_DIR}/bench/peer_bench.cpp)
  target_link_libraries(cvx-peer-bench PRIVATE cvx_peer_wire cvx_devserver cvx_lib fmt::fmt)
endif()
