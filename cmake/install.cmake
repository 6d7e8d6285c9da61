# What `cmake --install` puts in place: the program, its help pages, its icon
# in the desktop's icon theme and its .desktop entry.
#
#   bin/velonix
#   share/velonix/*.htm                            (found by the program there)
#   share/icons/hicolor/<n>x<n>/apps/velonix.png, scalable/apps/velonix.svg
#   share/applications/velonix.desktop             (Icon=velonix)
#   share/man/man1/velonix.1                       (its version filled in)
#
# The icon files are rendered at build time from the program's own drawing by
# the small tool velonix_icons.
if(NOT TARGET velonix OR NOT TARGET velonix_gui)
  return()
endif()
include(GNUInstallDirs)

add_executable(velonix_icons ${PROJECT_SOURCE_DIR}/tools/velonix_icons.cpp)
target_link_libraries(velonix_icons PRIVATE velonix_gui velonix_warnings)
set(_velonix_icons ${PROJECT_BINARY_DIR}/icons)
add_custom_command(
  OUTPUT ${_velonix_icons}/hicolor/scalable/apps/velonix.svg ${_velonix_icons}/hicolor/48x48/apps/velonix.png
  # A sanitizer build's tool must not fail the build over Qt's own start-up.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=exitcode=0
          $<TARGET_FILE:velonix_icons> ${_velonix_icons}
  DEPENDS velonix_icons
  COMMENT "Rendering the Velonix icon")
add_custom_target(velonix_icon_files ALL
  DEPENDS ${_velonix_icons}/hicolor/scalable/apps/velonix.svg ${_velonix_icons}/hicolor/48x48/apps/velonix.png)

install(TARGETS velonix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
list(TRANSFORM VELONIX_PAGES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _velonix_pages)
install(FILES ${_velonix_pages} DESTINATION ${CMAKE_INSTALL_DATADIR}/velonix)
install(DIRECTORY ${_velonix_icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/resources/velonix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/resources/velonix.1 ${PROJECT_BINARY_DIR}/velonix.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velonix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
