# Install rules, the pkg-config file and the CMake package. The Debian
# packages (debian/) split what is installed here into libkestav1,
# libkestav-dev and kestav-tools; other systems package `cmake --install`
# with DESTDIR the same way.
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

# kestav.pc names its prefix as an absolute path, so that at /usr pkg-config
# drops -I/usr/include and the multiarch -L as system directories. The prefix
# is known only when installing (cmake --install --prefix, or the packages'
# /usr), so the file is finished then.
set(KESTAV_PC_PREFIX @KESTAV_PC_PREFIX@)
configure_file(cmake/kestav.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc.in @ONLY)
install(CODE "
  set(KESTAV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/kestav.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/kestav.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The release's version lives in project(VERSION); the Debian changelog's
# latest entry must name it, followed by the Debian revision.
set(KESTAV_DEBIAN_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
if(EXISTS ${KESTAV_DEBIAN_CHANGELOG})
  file(STRINGS ${KESTAV_DEBIAN_CHANGELOG} kestav_changelog_head LIMIT_COUNT 1)
  if(NOT kestav_changelog_head MATCHES "^kestav \\(([^)-]+)-[^)]+\\) ")
    message(FATAL_ERROR "debian/changelog: '${kestav_changelog_head}' is not 'kestav (VERSION-REVISION) ...'")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog is at ${CMAKE_MATCH_1}, the project at ${PROJECT_VERSION}")
  endif()
endif()

# Compressed as Debian ships them (-n: no name or time, so the bytes repeat).
find_program(KESTAV_GZIP gzip REQUIRED)
set(kestav_doc ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${kestav_doc})
set(kestav_pages kestav.3)
if(TARGET kestav-log)
  list(APPEND kestav_pages kestav-log.1)
endif()
if(TARGET kestav-check)
  list(APPEND kestav_pages kestav.conf.5 kestav-check.1)
endif()
set(kestav_gzipped)
foreach(page IN LISTS kestav_pages)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(OUTPUT ${kestav_doc}/${page}.gz
    COMMAND ${KESTAV_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${kestav_doc}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND kestav_gzipped ${kestav_doc}/${page}.gz)
  install(FILES ${kestav_doc}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(kestav_compressed_docs ALL DEPENDS ${kestav_gzipped})
