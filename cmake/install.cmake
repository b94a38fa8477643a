# Install rules, the pkg-config file, the CMake package and the Debian package.
include(CMakePackageConfigHelpers)

set(KESTAV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestav)

install(TARGETS kestav EXPORT kestavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kestavTargets NAMESPACE kestav:: DESTINATION ${KESTAV_CMAKE_DIR})

configure_package_config_file(cmake/kestavConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfig.cmake
  INSTALL_DESTINATION ${KESTAV_CMAKE_DIR})
# The ABI (table layout, SONAME) holds within a major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestavConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfigVersion.cmake
  DESTINATION ${KESTAV_CMAKE_DIR})

# The .pc file finds its prefix relative to its own directory, so the same
# file serves /usr, /usr/local and any staging prefix.
file(RELATIVE_PATH KESTAV_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KESTAV_PC_PREFIX_FROM_PCDIR "${KESTAV_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/kestav.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES man/kestav.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES man/kestav.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
if(TARGET kestav-check)
  install(FILES man/kestav-check.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# One Debian package: the shared object, its development files and the checker.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libkestav-dev)
set(CPACK_PACKAGE_VENDOR "kestav")
set(CPACK_PACKAGE_CONTACT "kestav maintainers <kestav@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# shlibs file and ldconfig triggers for the shared object.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libkestav.so.1 logs per module to stdout, stderr or files as /tmp/kestav.conf
decides. This package holds the library, its header, pkg-config and CMake
files, the configuration checker kestav-check and the manual pages.")
set(CPACK_STRIP_FILES ON)
include(CPack)
