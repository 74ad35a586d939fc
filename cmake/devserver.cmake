# The local stand-in of the Corvantis service: a library that tests start in
# process, and the cvx-devserver program for `make run`, scripts and benchmarks.
# Beast lives in server.cpp alone; the rest is plain C++.
file(GLOB CVX_DEVSERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/devserver/*.cpp)
list(FILTER CVX_DEVSERVER_SOURCES EXCLUDE REGEX "/devserver/main\\.cpp$")
add_library(cvx_devserver STATIC ${CVX_DEVSERVER_SOURCES})
target_include_directories(cvx_devserver PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(cvx_devserver PUBLIC cvx_asio OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

add_executable(cvx-devserver ${CMAKE_SOURCE_DIR}/devserver/main.cpp)
target_link_libraries(cvx-devserver PRIVATE cvx_devserver)

# The relay's certificates, made at configure time; the stand-in reads them
# from the build folder.
include(${CMAKE_SOURCE_DIR}/cmake/stand_in_tls.cmake)
target_link_libraries(cvx_devserver PUBLIC OpenSSL::SSL)
target_compile_definitions(cvx_devserver PRIVATE CVX_STAND_IN_TLS_DIR="${CVX_STAND_IN_TLS_DIR}")
