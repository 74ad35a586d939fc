# cvx-icons-bench: `make bench`, the item-icon batch at growing sizes.
add_executable(cvx-icons-bench ${CMAKE_SOURCE_DIR}/bench/icons_bench.cpp)
target_link_libraries(cvx-icons-bench PRIVATE cvx_lib)
# cvx-peer-bench: `make bench`, the peer server beside the download host,
# with and without an upload limit. Its scripted peer comes from the tests'
# support (cvx_peer_wire).
if(TARGET cvx_devserver)
  add_executable(cvx-peer-bench ${CMAKE_SOURCE_DIR}/bench/peer_bench.cpp)
  target_link_libraries(cvx-peer-bench PRIVATE cvx_peer_wire cvx_devserver cvx_lib fmt::fmt)
endif()
# cvx-peer-install-bench: `make bench`, a launcher installing from another
# launcher while the download host trickles, against the download host alone.
if(TARGET cvx_devserver)
  add_executable(cvx-peer-install-bench ${CMAKE_SOURCE_DIR}/bench/peer_install_bench.cpp)
  target_link_libraries(cvx-peer-install-bench PRIVATE cvx_devserver cvx_lib fmt::fmt)
endif()
# cvx-hostile-swarm-bench: `make bench`, installs while a hostile swarm is
# registered, with and without an honest peer. Its swarm comes from the
# peer tests' scripted peers.
if(TARGET cvx_devserver)
  add_executable(cvx-hostile-swarm-bench ${CMAKE_SOURCE_DIR}/bench/hostile_swarm_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/p2p/scripted_peer.cpp ${CMAKE_SOURCE_DIR}/tests/p2p/hostile_swarm.cpp)
  target_include_directories(cvx-hostile-swarm-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(cvx-hostile-swarm-bench PRIVATE cvx_devserver cvx_lib fmt::fmt)
endif()
# cvx-peer-choice-bench: `make bench`, a slow peer, a slow seeder and a
# coordinator far away against the download host at full speed. Its slow
# peer comes from the peer tests' scripted peers.
if(TARGET cvx_devserver)
  add_executable(cvx-peer-choice-bench ${CMAKE_SOURCE_DIR}/bench/peer_choice_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/p2p/scripted_peer.cpp)
  target_include_directories(cvx-peer-choice-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(cvx-peer-choice-bench PRIVATE cvx_devserver cvx_lib fmt::fmt)
endif()
# cvx-peer-sources-bench: `make bench`, a download host slower than loopback
# beside seeders under an upload limit, a seeder that only the relay reaches,
# and scripted peers that hold each chunk's last byte. Its hostile peers come
# from the peer tests' scripted peers.
if(TARGET cvx_devserver)
  add_executable(cvx-peer-sources-bench ${CMAKE_SOURCE_DIR}/bench/peer_sources_bench.cpp
    ${CMAKE_SOURCE_DIR}/bench/counting_proxy.cpp ${CMAKE_SOURCE_DIR}/tests/p2p/scripted_peer.cpp)
  target_include_directories(cvx-peer-sources-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(cvx-peer-sources-bench PRIVATE cvx_devserver cvx_lib fmt::fmt)
endif()
# cvx-release-check: whether installed trees hold a release written to a
# folder; the interface benchmark checks every install it times with it.
if(TARGET cvx_devserver)
  add_executable(cvx-release-check ${CMAKE_SOURCE_DIR}/bench/release_check.cpp)
  target_link_libraries(cvx-release-check PRIVATE cvx_devserver fmt::fmt)
endif()
