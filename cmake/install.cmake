# What `make install` (cmake --install) puts under the prefix: pellor-pack
# and pellor-extract in bin/, their manual pages in share/man/man1/.
# pellor-pack carries both stubs inside it, so no stub file is installed.
# The pages are installed as written; packaging compresses them
# (dh_compress), as Debian expects of upstream pages.
include(GNUInstallDirs)

# The pages' title lines carry the project's version (project() above).
set(PELLOR_MAN_PAGES)
foreach(page pellor-pack pellor-extract)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  list(APPEND PELLOR_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page}.1)
endforeach()

install(TARGETS pellor-pack pellor-extract RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PELLOR_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
