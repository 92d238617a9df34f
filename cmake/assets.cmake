# The embedded front-end assets and the default window icon, generated at build time by the
# host tools in tools/ and compiled into pellix_core (PELLIX_GENERATED_SOURCES).

include(${CMAKE_CURRENT_LIST_DIR}/ui.cmake)

set(PELLIX_UI_DIST "" CACHE PATH
  "Build folder of the web interface to embed (empty: ui/build, built from ui/ by the build)")

if(PELLIX_UI_DIST)
  set(_pellix_ui_dist ${PELLIX_UI_DIST})
  file(GLOB_RECURSE _pellix_ui_files CONFIGURE_DEPENDS ${_pellix_ui_dist}/*)
else()
  # The stamp changes with every build of the interface, which rewrites the whole folder.
  set(_pellix_ui_dist ${PELLIX_UI_BUILD_DIR})
  set(_pellix_ui_files ${PELLIX_UI_STAMP})
endif()
message(STATUS "Embedding the web interface from ${_pellix_ui_dist}")

find_package(ZLIB REQUIRED)

add_executable(pellix_make_asset_table tools/make_asset_table.cpp)
target_link_libraries(pellix_make_asset_table PRIVATE PkgConfig::BROTLI PkgConfig::GUMBO OpenSSL::Crypto)

add_executable(pellix_make_icon tools/make_icon.cpp)
target_link_libraries(pellix_make_icon PRIVATE ZLIB::ZLIB)

set(_pellix_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${_pellix_generated})

add_custom_command(
  OUTPUT ${_pellix_generated}/asset_table.cpp
  COMMAND pellix_make_asset_table ${_pellix_ui_dist} ${_pellix_generated}/asset_table.cpp
  DEPENDS pellix_make_asset_table ${_pellix_ui_files}
  COMMENT "Generating the embedded asset table"
  VERBATIM)

add_custom_command(
  OUTPUT ${_pellix_generated}/window_icon.cpp
  COMMAND pellix_make_icon window-icon ${_pellix_generated}/window_icon.cpp
  DEPENDS pellix_make_icon
  COMMENT "Generating the default window icon"
  VERBATIM)

# The table's test compares every entry with the file it was made from.
set_property(SOURCE tests/framework/assets_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS "PELLIX_UI_DIST_DIR=\"${_pellix_ui_dist}\"")

set(PELLIX_GENERATED_SOURCES
  ${_pellix_generated}/asset_table.cpp
  ${_pellix_generated}/window_icon.cpp)

# Redraws the committed PNG icons from the same artwork:
# `ninja -C build pellix_icons`.
set(_pellix_icons ${CMAKE_CURRENT_SOURCE_DIR}/icons)
add_custom_target(pellix_icons
  COMMAND pellix_make_icon png 32 ${_pellix_icons}/32x32.png
  COMMAND pellix_make_icon png 128 ${_pellix_icons}/128x128.png
  COMMAND pellix_make_icon png 256 ${_pellix_icons}/128x128@2x.png
  DEPENDS pellix_make_icon
  VERBATIM)

# Desktop integration on Linux: the launcher entry and the icon under its theme name.
install(FILES packaging/norvu-pellix.desktop DESTINATION share/applications)
install(FILES icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME norvu-pellix.png)
install(FILES icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME norvu-pellix.png)
install(FILES icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME norvu-pellix.png)
