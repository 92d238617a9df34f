# Builds the web interface (ui/) into ui/build whenever one of its sources changed: `npm ci`
# first when ui/node_modules is missing or older than the lock file, then `npm run build`.
# The build is deterministic (its version is a hash of its sources), so several build folders
# may each run it and still embed the same files.

find_program(PELLIX_NPM npm REQUIRED)

set(PELLIX_UI_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(PELLIX_UI_BUILD_DIR ${PELLIX_UI_SOURCE_DIR}/build)
file(GLOB_RECURSE _pellix_ui_sources CONFIGURE_DEPENDS
  ${PELLIX_UI_SOURCE_DIR}/src/* ${PELLIX_UI_SOURCE_DIR}/static/*)
list(APPEND _pellix_ui_sources
  ${PELLIX_UI_SOURCE_DIR}/package.json ${PELLIX_UI_SOURCE_DIR}/package-lock.json
  ${PELLIX_UI_SOURCE_DIR}/svelte.config.js ${PELLIX_UI_SOURCE_DIR}/vite.config.ts ${PELLIX_UI_SOURCE_DIR}/tsconfig.json)

set(PELLIX_UI_STAMP ${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp)
add_custom_command(
  OUTPUT ${PELLIX_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${PELLIX_UI_SOURCE_DIR} -DNPM=${PELLIX_NPM} -DSTAMP=${PELLIX_UI_STAMP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_ui.cmake
  DEPENDS ${_pellix_ui_sources} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_ui.cmake
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_target(pellix_ui DEPENDS ${PELLIX_UI_STAMP})
