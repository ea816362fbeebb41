# Install rules, the desktop integration, the user manual and the .deb package.
include(GNUInstallDirs)
# The manual goes to share/doc/tandra, whatever the project is called.
set(TANDRA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tandra)

set(TANDRA_MANUAL_DIR "${CMAKE_INSTALL_PREFIX}/${TANDRA_DOCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/data/net.tandra.Tandra.desktop.in
               ${PROJECT_BINARY_DIR}/data/net.tandra.Tandra.desktop @ONLY)

# The manual: our HTML pages with the README's screenshots, compiled into
# "Tandra使用说明.chm" when a CHM compiler (Free Pascal's chmcmd) is present.
set(TANDRA_MANUAL_BUILD ${PROJECT_BINARY_DIR}/manual)
file(GLOB TANDRA_MANUAL_SOURCES ${PROJECT_SOURCE_DIR}/docs/manual/*)
file(GLOB TANDRA_MANUAL_PAGES ${PROJECT_SOURCE_DIR}/docs/manual/*.html ${PROJECT_SOURCE_DIR}/docs/manual/*.css)
set(TANDRA_MANUAL_PICTURES ${PROJECT_SOURCE_DIR}/docs/screenshots/settings.png
                           ${PROJECT_SOURCE_DIR}/docs/screenshots/results.png)
find_program(TANDRA_CHMCMD NAMES chmcmd chmcmd-3.2.2)
find_program(TANDRA_ICONV NAMES iconv)
set(TANDRA_CHM "${TANDRA_MANUAL_BUILD}/Tandra使用说明.chm")
if(TANDRA_CHMCMD AND TANDRA_ICONV)
  # The pages go in as GBK (see cmake/ManualPages.cmake).
  file(MAKE_DIRECTORY ${TANDRA_MANUAL_BUILD}/chm)
  add_custom_command(
    OUTPUT ${TANDRA_CHM}
    COMMAND ${CMAKE_COMMAND} -E copy ${TANDRA_MANUAL_SOURCES} ${TANDRA_MANUAL_PICTURES} ${TANDRA_MANUAL_BUILD}/chm
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/docs/manual -DOUT_DIR=${TANDRA_MANUAL_BUILD}/chm
            -DICONV=${TANDRA_ICONV} -P ${PROJECT_SOURCE_DIR}/cmake/ManualPages.cmake
    COMMAND ${TANDRA_CHMCMD} tandra.hhp
    COMMAND ${CMAKE_COMMAND} -E copy manual.chm ${TANDRA_CHM}
    WORKING_DIRECTORY ${TANDRA_MANUAL_BUILD}/chm
    DEPENDS ${TANDRA_MANUAL_SOURCES} ${TANDRA_MANUAL_PICTURES} ${PROJECT_SOURCE_DIR}/cmake/ManualPages.cmake
    COMMENT "Compiling the user manual")
  add_custom_target(manual ALL DEPENDS ${TANDRA_CHM})
  install(FILES ${TANDRA_CHM} DESTINATION ${TANDRA_DOCDIR})
else()
  message(STATUS "chmcmd or iconv not found (Debian: fp-utils): the manual is installed as HTML only")
endif()
install(FILES ${TANDRA_MANUAL_PAGES} ${TANDRA_MANUAL_PICTURES} DESTINATION ${TANDRA_DOCDIR})

install(TARGETS tandra-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TANDRA_BUILD_UI)
  install(TARGETS tandra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_BINARY_DIR}/data/net.tandra.Tandra.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/net.tandra.Tandra.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/ui/icons/tandra.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME net.tandra.Tandra.svg)
install(FILES ${PROJECT_SOURCE_DIR}/docs/tandra-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tandra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bring a target folder up to date from a source folder")
set(CPACK_PACKAGE_CONTACT "Tandra developers <dev@tandra.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
include(CPack)
