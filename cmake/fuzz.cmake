# Fuzz targets for the parsers of outside input (fuzz/). Every build links
# each target with a small driver that replays the committed corpus as the
# test fuzz.replay.<target>; a clang build with CVX_FUZZ=ON also makes the
# libFuzzer programs fuzz_<target> (`make fuzz` runs them).
option(CVX_FUZZ "Build the libFuzzer programs (clang only)" OFF)

set(CVX_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(CVX_FUZZ_TARGETS json_records codecs text_files shell_ipc update peer_messages)
# The shell's decoders are not in cvx_lib; compiled here on their own so that
# no fuzz program needs the embedded interface.
set(CVX_FUZZ_EXTRA_shell_ipc ${CMAKE_SOURCE_DIR}/src/shell/asset_table.cpp ${CMAKE_SOURCE_DIR}/src/shell/ipc_codec.cpp)

if(CVX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CVX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(CVX_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # The parsers live in cvx_lib: instrument it for coverage and the
  # sanitizers, and have everything that links it bring the runtimes.
  target_compile_options(cvx_lib PRIVATE -fsanitize=fuzzer-no-link ${CVX_FUZZ_SANITIZERS})
  # clang 14 cannot emit UBSan's function-type check into coroutines ("Cannot
  # represent a difference across sections"); the network code has them.
  target_compile_options(cvx_lib PRIVATE -fno-sanitize=function)
  target_link_options(cvx_lib INTERFACE ${CVX_FUZZ_SANITIZERS})
  add_custom_target(cvx_fuzz)
endif()

foreach(target ${CVX_FUZZ_TARGETS})
  set(sources ${CVX_FUZZ_DIR}/${target}.cpp ${CVX_FUZZ_EXTRA_${target}})
  add_executable(fuzz_replay_${target} ${sources} ${CVX_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE cvx_lib)
  add_test(NAME fuzz.replay.${target} COMMAND fuzz_replay_${target} ${CVX_FUZZ_DIR}/corpus/${target})
  set_tests_properties(fuzz.replay.${target} PROPERTIES TIMEOUT 300)
  if(CVX_FUZZ)
    target_compile_options(fuzz_replay_${target} PRIVATE ${CVX_FUZZ_SANITIZERS})
    add_executable(fuzz_${target} ${sources})
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer ${CVX_FUZZ_SANITIZERS})
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${target} PRIVATE cvx_lib)
    add_dependencies(cvx_fuzz fuzz_${target})
  endif()
endforeach()
