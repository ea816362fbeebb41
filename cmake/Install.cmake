# Install rules, the desktop integration, the user manual and the two Debian
# packages: tandra-cli (the command line, component "cli") and tandra (the
# window with its desktop entry and manual, component "window").
# TANDRA_MANUAL_DIR (the installed manual) is set in the top CMakeLists.txt.
configure_file(${PROJECT_SOURCE_DIR}/data/net.tandra.Tandra.desktop.in
               ${PROJECT_BINARY_DIR}/data/net.tandra.Tandra.desktop @ONLY)

# The manual: our HTML pages with the README's screenshots, compiled into
# "Tandra使用说明.chm" when a CHM compiler (Free Pascal's chmcmd) is present.
set(TANDRA_MANUAL_BUILD ${PROJECT_BINARY_DIR}/manual)
file(GLOB TANDRA_MANUAL_SOURCES ${PROJECT_SOURCE_DIR}/docs/manual/*)
file(GLOB TANDRA_MANUAL_PAGES ${PROJECT_SOURCE_DIR}/docs/manual/*.html ${PROJECT_SOURCE_DIR}/docs/manual/*.css)
set(TANDRA_MANUAL_PICTURES ${PROJECT_SOURCE_DIR}/docs/screenshots/settings.png
                           ${PROJECT_SOURCE_DIR}/docs/screenshots/results.png
                           ${PROJECT_SOURCE_DIR}/docs/screenshots/question.png
                           ${PROJECT_SOURCE_DIR}/docs/screenshots/options.png
                           ${PROJECT_SOURCE_DIR}/docs/screenshots/versions.png)
find_program(TANDRA_CHMCMD NAMES chmcmd chmcmd-3.2.2)
find_program(TANDRA_ICONV NAMES iconv)
set(TANDRA_CHM "${TANDRA_MANUAL_BUILD}/Tandra使用说明.chm")
if(TANDRA_CHMCMD AND TANDRA_ICONV)
  # The pages go in as GBK (see cmake/ManualPages.cmake).
  add_custom_command(
    OUTPUT ${TANDRA_CHM}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TANDRA_MANUAL_BUILD}/chm
    COMMAND ${CMAKE_COMMAND} -E copy ${TANDRA_MANUAL_SOURCES} ${TANDRA_MANUAL_PICTURES} ${TANDRA_MANUAL_BUILD}/chm
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/docs/manual -DOUT_DIR=${TANDRA_MANUAL_BUILD}/chm
            -DICONV=${TANDRA_ICONV} -P ${PROJECT_SOURCE_DIR}/cmake/ManualPages.cmake
    # Not WORKING_DIRECTORY: some generators enter it before the first
    # command could make it.
    COMMAND ${CMAKE_COMMAND} -E chdir ${TANDRA_MANUAL_BUILD}/chm ${TANDRA_CHMCMD} tandra.hhp
    COMMAND ${CMAKE_COMMAND} -E copy ${TANDRA_MANUAL_BUILD}/chm/manual.chm ${TANDRA_CHM}
    DEPENDS ${TANDRA_MANUAL_SOURCES} ${TANDRA_MANUAL_PICTURES} ${PROJECT_SOURCE_DIR}/cmake/ManualPages.cmake
    COMMENT "Compiling the user manual")
  add_custom_target(manual ALL DEPENDS ${TANDRA_CHM})
  install(FILES ${TANDRA_CHM} DESTINATION ${CMAKE_INSTALL_DATADIR}/tandra COMPONENT window)
else()
  message(STATUS "chmcmd or iconv not found (Debian: fp-utils): the manual is installed as HTML only")
endif()
install(FILES ${TANDRA_MANUAL_PAGES} ${TANDRA_MANUAL_PICTURES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tandra
        COMPONENT window)

# Man pages, compressed as Debian wants them (gzip -9n: no name or time in
# the header, so that a rebuild gives the same bytes).
find_program(TANDRA_GZIP gzip)
set(TANDRA_MAN_BUILD ${PROJECT_BINARY_DIR}/man)
function(tandra_man_page name component)
  set(page ${PROJECT_SOURCE_DIR}/docs/${name})
  if(TANDRA_GZIP)
    add_custom_command(
      OUTPUT ${TANDRA_MAN_BUILD}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TANDRA_MAN_BUILD}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${TANDRA_MAN_BUILD}/${name}
      COMMAND ${TANDRA_GZIP} -9nf ${TANDRA_MAN_BUILD}/${name}
      DEPENDS ${page}
      VERBATIM)
    add_custom_target(man-${name} ALL DEPENDS ${TANDRA_MAN_BUILD}/${name}.gz)
    install(FILES ${TANDRA_MAN_BUILD}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()

# The licence and the history, in the form Debian keeps them in every package.
function(tandra_package_docs package component)
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc} COMPONENT ${component})
  if(TANDRA_GZIP)
    install(FILES ${TANDRA_MAN_BUILD}/changelog.gz DESTINATION ${doc} COMPONENT ${component})
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION ${doc} COMPONENT ${component})
  endif()
endfunction()
if(TANDRA_GZIP)
  add_custom_command(
    OUTPUT ${TANDRA_MAN_BUILD}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TANDRA_MAN_BUILD}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${TANDRA_MAN_BUILD}/changelog
    COMMAND ${TANDRA_GZIP} -9nf ${TANDRA_MAN_BUILD}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${TANDRA_MAN_BUILD}/changelog.gz)
endif()

# tandra-cli: no Qt, no fonts.
install(TARGETS tandra-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
tandra_man_page(tandra-cli.1 cli)
# Where bash-completion looks for a command's completion, under the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/data/tandra-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tandra-cli COMPONENT cli)
tandra_package_docs(tandra-cli cli)

# tandra: the window and its desktop integration (the manual is above).
if(TANDRA_BUILD_UI)
  install(TARGETS tandra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  tandra_man_page(tandra.1 window)
  tandra_package_docs(tandra window)
  install(FILES ${PROJECT_BINARY_DIR}/data/net.tandra.Tandra.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/data/net.tandra.Tandra.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/ui/icons/tandra.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME net.tandra.Tandra.svg COMPONENT window)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tandra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tandra developers <dev@tandra.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SOURCE tandra)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are stripped while their debugging symbols are moved into
# tandra-dbgsym and tandra-cli-dbgsym (.ddeb); CPACK_STRIP_FILES would strip
# them before that and leave the symbol packages empty.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TANDRA_BUILD_UI)
  set(CPACK_COMPONENTS_ALL cli window)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()

set(CPACK_DEBIAN_CLI_PACKAGE_NAME tandra-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION "bring a target folder up to date from a source folder (command line)
tandra-cli compares a source folder with a target folder under file-type and
path filters and a rule on modification times, and writes three lists that
can be edited: what to create, what to overwrite and what has no counterpart
in the source. A second step applies the lists, or writes the new and
changed files into a separate deploy folder. Entries that fail stay in their
lists, so the next run retries exactly them.

This package holds the command-line program for scripts and servers. The
window is in the package tandra.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME tandra)
# The window links the engine statically; tandra-cli comes along for the
# scripts the manual describes. Its font 宋体 is mapped to Noto Sans Mono CJK
# SC (ui/ui_fonts.cpp): without a CJK font every Chinese text is boxes.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "tandra-cli (= ${PROJECT_VERSION}), qt6-translations-l10n, fonts-noto-cjk")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "xchm | kchmviewer")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "bring a target folder up to date from a source folder
Tandra compares a source folder with a target folder under file-type and
path filters and a rule on modification times, and writes three lists that
can be edited: what to create, what to overwrite and what has no counterpart
in the source. A second step applies the lists, or writes the new and
changed files into a separate deploy folder. Entries that fail stay in their
lists, so the next run retries exactly them.

This package holds the window (Qt 6, Simplified Chinese) with its desktop
entry and user manual.")
include(CPack)
