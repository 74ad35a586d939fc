# The application shell: the embedded interface, the IPC bridge and its
# permission table (cvx_shell_core, headless), the GTK/WebKitGTK window
# (cvx_shell, linked into corvantis-launcher), and the test-only loopback
# bridge that lets a real browser reach the same registry.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# ---- embedded interface --------------------------------------------------
# The interface's build output (built by cmake/ui.cmake into CVX_UI_DIST when
# that file is part of the build), else a folder given as CVX_EMBED_DIR, else
# the small page of our own.
set(CVX_EMBED_DIR "" CACHE PATH "Folder of interface files to embed instead of the interface's build")
set(CVX_ASSET_DEPENDS "")
if(CVX_EMBED_DIR)
  set(CVX_ASSET_ROOT "${CVX_EMBED_DIR}")
  file(GLOB_RECURSE CVX_ASSET_DEPENDS CONFIGURE_DEPENDS "${CVX_ASSET_ROOT}/*")
elseif(TARGET cvx_ui_dist)
  set(CVX_ASSET_ROOT "${CVX_UI_DIST}")
  # Vite rewrites the whole folder whenever the interface changes, index.html included.
  set(CVX_ASSET_DEPENDS cvx_ui_dist "${CVX_UI_DIST}/index.html")
else()
  set(CVX_ASSET_ROOT "${CMAKE_SOURCE_DIR}/src/shell/fallback_page")
  file(GLOB_RECURSE CVX_ASSET_DEPENDS CONFIGURE_DEPENDS "${CVX_ASSET_ROOT}/*")
endif()
message(STATUS "Embedding the interface from ${CVX_ASSET_ROOT}")

# The packer hashes the scripts with the launcher's own SHA-256 and base64,
# compiled in rather than linked from cvx_lib, so packing need not wait for it.
add_executable(cvx-asset-pack ${CMAKE_SOURCE_DIR}/src/shell/tools/asset_pack.cpp
  ${CMAKE_SOURCE_DIR}/src/core/crypto.cpp ${CMAKE_SOURCE_DIR}/src/core/base64.cpp)
target_include_directories(cvx-asset-pack PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(cvx-asset-pack PRIVATE PkgConfig::BROTLI OpenSSL::Crypto fmt::fmt)

set(CVX_ASSET_BLOB ${CMAKE_BINARY_DIR}/shell/assets.bin)
set(CVX_ASSET_CPP ${CMAKE_BINARY_DIR}/shell/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${CVX_ASSET_BLOB} ${CVX_ASSET_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/shell
  COMMAND cvx-asset-pack ${CVX_ASSET_ROOT} ${CVX_ASSET_BLOB} ${CVX_ASSET_CPP}
  DEPENDS cvx-asset-pack ${CVX_ASSET_DEPENDS}
  COMMENT "Compressing the interface with Brotli"
  VERBATIM)
# .incbin hides the blob from the compiler's dependency scan.
set_source_files_properties(${CVX_ASSET_CPP} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${CVX_ASSET_BLOB})

# ---- headless shell ------------------------------------------------------
file(GLOB CVX_SHELL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(cvx_shell_core STATIC ${CVX_SHELL_CORE_SOURCES} ${CVX_ASSET_CPP})
target_link_libraries(cvx_shell_core PUBLIC cvx_lib PkgConfig::BROTLI)

# ---- window --------------------------------------------------------------
file(GLOB CVX_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(cvx_shell STATIC ${CVX_SHELL_GTK_SOURCES})
target_link_libraries(cvx_shell PUBLIC cvx_shell_core PkgConfig::WEBKIT)
# Developer tools only in builds meant for debugging.
target_compile_definitions(cvx_shell PRIVATE $<$<CONFIG:Debug>:CVX_DEVTOOLS=1>)

# ---- test-only programs (never installed) --------------------------------
add_library(cvx_loopback STATIC ${CMAKE_SOURCE_DIR}/src/shell/loopback/loopback_server.cpp)
target_link_libraries(cvx_loopback PUBLIC cvx_shell_core cvx_asio)

add_executable(cvx-loopback-bridge ${CMAKE_SOURCE_DIR}/src/shell/loopback/main.cpp)
target_link_libraries(cvx-loopback-bridge PRIVATE cvx_loopback)
target_compile_definitions(cvx-loopback-bridge PRIVATE
  CVX_API_BASE="${CVX_API_BASE}" CVX_DOWNLOAD_BASE="${CVX_DOWNLOAD_BASE}" CVX_RELAY_BASE="${CVX_RELAY_BASE}")

add_executable(cvx-window-check ${CMAKE_SOURCE_DIR}/src/shell/gtk/check/window_check.cpp)
target_link_libraries(cvx-window-check PRIVATE cvx_shell)

# ---- tests ---------------------------------------------------------------
# tests/CMakeLists.txt makes test_shell after this file ran; link it and add
# the script tests once the whole tree is configured.
function(cvx_shell_tests)
  if(TARGET test_shell)
    target_link_libraries(test_shell PRIVATE cvx_loopback)
    # The folder that was embedded, whose files the tests hash on their own.
    target_compile_definitions(test_shell PRIVATE CVX_EMBEDDED_ASSET_ROOT="${CVX_ASSET_ROOT}")
  endif()
  add_test(NAME shell.window_under_xvfb
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/window_under_xvfb.sh
      $<TARGET_FILE:cvx-window-check> $<TARGET_FILE:corvantis-launcher> ${CMAKE_BINARY_DIR}/shell-screens)
  if(TARGET cvx-devserver)
    add_test(NAME shell.leave_under_xvfb
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/leave_under_xvfb.sh
        $<TARGET_FILE:cvx-window-check> $<TARGET_FILE:cvx-devserver>)
  endif()
  add_test(NAME shell.title_bar_under_wm
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/title_bar_under_wm.sh $<TARGET_FILE:cvx-window-check>)
  add_test(NAME shell.update_mode_without_display
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/update_mode.sh $<TARGET_FILE:corvantis-launcher>)
  add_test(NAME shell.e2e_loopback_bridge
    COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e/loopback_bridge.test.mjs)
  set_tests_properties(shell.e2e_loopback_bridge PROPERTIES
    ENVIRONMENT "CVX_LOOPBACK_BRIDGE=$<TARGET_FILE:cvx-loopback-bridge>;CVX_SOURCE_DIR=${CMAKE_SOURCE_DIR};CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/shell-screens")
  # Time limits that hold on two busy cores: a window, a browser or the
  # stand-in start slowly there. They only end a test that hangs.
  set_tests_properties(shell.window_under_xvfb shell.title_bar_under_wm shell.update_mode_without_display
    shell.e2e_loopback_bridge PROPERTIES TIMEOUT 300)
  if(TARGET cvx-devserver)
    set_tests_properties(shell.leave_under_xvfb PROPERTIES TIMEOUT 300)
  endif()
  # The install from the page against the local service stand-in; the test
  # gives the bridge a temporary home and install folder of its own.
  if(TARGET cvx-devserver)
    add_test(NAME ui.e2e_install_through_bridge
      COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e/install_through_bridge.test.mjs)
    set_tests_properties(ui.e2e_install_through_bridge PROPERTIES
      ENVIRONMENT "CVX_DEVSERVER=$<TARGET_FILE:cvx-devserver>;CVX_LOOPBACK_BRIDGE=$<TARGET_FILE:cvx-loopback-bridge>;CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/e2e"
      TIMEOUT 600 PROCESSORS 2)
    # The launcher's own update from the page; the bridge ends as the
    # launcher does once the sample installer runs.
    add_test(NAME ui.e2e_update_through_bridge
      COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e/update_through_bridge.test.mjs)
    set_tests_properties(ui.e2e_update_through_bridge PROPERTIES
      ENVIRONMENT "CVX_DEVSERVER=$<TARGET_FILE:cvx-devserver>;CVX_LOOPBACK_BRIDGE=$<TARGET_FILE:cvx-loopback-bridge>;CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/e2e"
      TIMEOUT 600 PROCESSORS 2)
    # What the pages show when the stand-in fails under them: its download
    # host stopped mid-install, its sessions forgotten, the service down, a
    # launcher update whose signature fails after the download.
    add_test(NAME ui.e2e_failures_through_bridge
      COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e/failures_through_bridge.test.mjs)
    set_tests_properties(ui.e2e_failures_through_bridge PROPERTIES
      ENVIRONMENT "CVX_DEVSERVER=$<TARGET_FILE:cvx-devserver>;CVX_LOOPBACK_BRIDGE=$<TARGET_FILE:cvx-loopback-bridge>;CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/e2e"
      TIMEOUT 600 PROCESSORS 2)
    # Each page against the real commands and the stand-in's sample account.
    add_test(NAME ui.e2e_pages_through_bridge
      COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e/pages_through_bridge.test.mjs)
    set_tests_properties(ui.e2e_pages_through_bridge PROPERTIES
      ENVIRONMENT "CVX_DEVSERVER=$<TARGET_FILE:cvx-devserver>;CVX_LOOPBACK_BRIDGE=$<TARGET_FILE:cvx-loopback-bridge>;CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/pages"
      TIMEOUT 600 PROCESSORS 2)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cvx_shell_tests)
