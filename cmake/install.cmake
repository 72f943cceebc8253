# `make install` (cmake --install; PREFIX and DESTDIR honoured) and `make package` (a Debian
# package through CPack): the program, its desktop entry and icons, its manual page, and
# the README, guides, benchmarks, licence and changelog under share/doc/pixelpress.
include(GNUInstallDirs)

# `make install` and `make package` build first; cpack and cmake --install then take the
# build as it stands.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(data ${CMAKE_CURRENT_SOURCE_DIR}/data)

# Manual pages and changelogs are installed compressed; -n keeps the output the same from
# build to build.
foreach(page pixelpress.1 changelog)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
                     COMMAND gzip -9nc ${data}/${page} > ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
                     DEPENDS ${data}/${page} VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pixelpress.1.gz
                                              ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(TARGETS pixelpress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${data}/pixelpress.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 128 256)
  install(FILES ${data}/icons/hicolor/${size}x${size}/apps/pixelpress.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pixelpress.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md BENCHMARKS.md LICENSE ${data}/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The guides the README links to, with their pictures.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(PIXELPRESS_MAINTAINER "The pixelpress developers <pixelpress@example.org>"
    CACHE STRING "The Debian package's maintainer")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixelpress)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PIXELPRESS_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "press keys when points of the screen show chosen colours")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "pixelpress watches points of the screen and sends keys to the focused window.\n"
       "Each rule names a screen point, up to three tests of the pixel there (red,\n"
       "green and blue against thresholds) and a key to tap, hold down or release.\n"
       "Rules are checked up to 1000 times a second. Global hot keys capture the\n"
       "cursor's position and colour and start and stop the run. Rule lists are\n"
       "saved to and loaded from plain text files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # pixelpress_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links, worked out from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FLTK shows GTK's file chooser when it can load GTK 2; without it, FLTK's own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libgtk2.0-0)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
