# cvx-watcher: a small program of its own, built next to corvantis-launcher.
# It shares nothing with the launcher but its command line, so it links none
# of the launcher's libraries.
add_executable(cvx-watcher
  ${CMAKE_SOURCE_DIR}/watcher/main.cpp
  ${CMAKE_SOURCE_DIR}/watcher/pid_argument.cpp
  ${CMAKE_SOURCE_DIR}/watcher/process_linux.cpp)
target_include_directories(cvx-watcher PRIVATE ${CMAKE_SOURCE_DIR})

# The playing tests run the real watcher: build it whenever they are built.
function(cvx_watcher_for_tests)
  if(TARGET test_playing)
    add_dependencies(test_playing cvx-watcher)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cvx_watcher_for_tests)
