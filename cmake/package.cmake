# cpack -G DEB: a Debian package qor-aux of the library, the header(s), the
# CMake and pkg-config files and the qor tool, installed under /usr. The
# Python module (component python) is left out: it belongs in a package of
# its own.
set(CPACK_PACKAGE_NAME qor-aux)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}: indicators computed bar by bar")
set(CPACK_PACKAGE_CONTACT "QOR developers <qor@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)
include(CPack)
