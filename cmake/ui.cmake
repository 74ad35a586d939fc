# The web interface: built by Vite into the build folder, embedded by the shell,
# and tested by vitest and by browser tests in Debian's chromium.
find_program(NPM_PROGRAM npm REQUIRED)
set(CVX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(CVX_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE CVX_UI_INPUTS CONFIGURE_DEPENDS
  ${CVX_UI_DIR}/src/* ${CVX_UI_DIR}/public/*)
list(APPEND CVX_UI_INPUTS ${CVX_UI_DIR}/index.html ${CVX_UI_DIR}/package-lock.json
  ${CVX_UI_DIR}/vite.config.ts ${CVX_UI_DIR}/svelte.config.js ${CVX_UI_DIR}/tsconfig.json)
# The page sends one request itself (the curated catalogue), to the same API
# host as the launcher of this build; a changed host rebuilds the interface.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ui-settings.txt CONTENT "CVX_API_BASE=${CVX_API_BASE}\n")
list(APPEND CVX_UI_INPUTS ${CMAKE_BINARY_DIR}/ui-settings.txt)
add_custom_command(
  OUTPUT ${CVX_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env CVX_API_BASE=${CVX_API_BASE}
          ${NPM_PROGRAM} run --silent build -- --outDir ${CVX_UI_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${CVX_UI_DIR}
  DEPENDS ${CVX_UI_INPUTS}
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_target(cvx_ui_dist ALL DEPENDS ${CVX_UI_DIST}/index.html)

# The same interface with the in-page fake host, for the browser tests that
# script the host's replies; it is never embedded.
set(CVX_UI_FAKE_HOST_DIST ${CMAKE_BINARY_DIR}/ui-dist-fake-host)
add_custom_command(
  OUTPUT ${CVX_UI_FAKE_HOST_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env CVX_API_BASE=${CVX_API_BASE}
          ${NPM_PROGRAM} run --silent build -- --mode fake-host --outDir ${CVX_UI_FAKE_HOST_DIST} --emptyOutDir
          --logLevel warn
  WORKING_DIRECTORY ${CVX_UI_DIR}
  # Its item tables are the converter's work on the fixture (vite.config.ts).
  DEPENDS ${CVX_UI_INPUTS} ${CMAKE_SOURCE_DIR}/tools/item-tables.mjs
          ${CMAKE_SOURCE_DIR}/tests/fixtures/items/items.lua ${CMAKE_SOURCE_DIR}/tests/fixtures/items/item_descriptions.lua
  COMMENT "Building the web interface with its fake host for the browser tests"
  VERBATIM)
add_custom_target(cvx_ui_fake_host_dist ALL DEPENDS ${CVX_UI_FAKE_HOST_DIST}/index.html)

add_test(NAME ui_unit COMMAND ${NPM_PROGRAM} test --silent WORKING_DIRECTORY ${CVX_UI_DIR})
set_tests_properties(ui_unit PROPERTIES TIMEOUT 600)
# The browser tests: one entry per file, ui_e2e.<file>, so that ctest runs
# them side by side. Each file starts its own page server on a free port and
# its own browser with a fresh profile; its pictures have names of its own.
find_program(NODE_PROGRAM node REQUIRED)
file(GLOB CVX_UI_E2E_FILES CONFIGURE_DEPENDS ${CVX_UI_DIR}/tests/e2e/*.test.mjs)
foreach(file ${CVX_UI_E2E_FILES})
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME ui_e2e.${name} COMMAND ${NODE_PROGRAM} --test ${file} WORKING_DIRECTORY ${CVX_UI_DIR})
  # A browser is a few busy processes: ctest counts each entry as two.
  set_tests_properties(ui_e2e.${name} PROPERTIES
    ENVIRONMENT "CVX_UI_DIST=${CVX_UI_FAKE_HOST_DIST};CVX_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/ui"
    TIMEOUT 600 PROCESSORS 2)
endforeach()
add_test(NAME ui_release_bundle COMMAND node --test ${CVX_UI_DIR}/tests/release/bundle.test.mjs)
set_tests_properties(ui_release_bundle PROPERTIES
  ENVIRONMENT "CVX_UI_DIST=${CVX_UI_DIST};CVX_UI_FAKE_HOST_DIST=${CVX_UI_FAKE_HOST_DIST}" TIMEOUT 300)
