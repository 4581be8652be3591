# Installs the shared library, the public headers and a CMake package, so
# that another project can find_package(qor_aux) and link qor_aux::qor_aux.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS qor_aux EXPORT qor_auxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qor_auxTargets NAMESPACE qor_aux::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qor_aux)

configure_package_config_file(cmake/qor_auxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qor_auxConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qor_aux)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qor_auxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qor_auxConfig.cmake
  ${PROJECT_BINARY_DIR}/qor_auxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qor_aux)

# qor_aux.pc for pkg-config, beside the CMake package. It finds its prefix
# relative to its own place, so the installed tree may move.
file(RELATIVE_PATH QOR_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QOR_PC_PREFIX_FROM_PCDIR "${QOR_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/qor_aux.pc.in ${PROJECT_BINARY_DIR}/qor_aux.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor_aux.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
