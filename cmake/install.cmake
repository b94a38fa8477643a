# Install rules, the pkg-config file, the CMake package and the Debian
# packages. Every file belongs to the package that Debian would put it in:
#   libkestav1    the shared object (what programs need at run time)
#   libkestav-dev the header, the .so link, kestav.pc, the CMake package, kestav(3)
#   kestav-tools  kestav-check, kestav-check(1), kestav.conf(5)
# (the package names are set in CMakeLists.txt)
include(CMakePackageConfigHelpers)

set(KESTAV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestav)

install(TARGETS kestav EXPORT kestavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${KESTAV_RUNTIME_PACKAGE} NAMELINK_COMPONENT ${KESTAV_DEV_PACKAGE}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${KESTAV_DEV_PACKAGE})
install(EXPORT kestavTargets NAMESPACE kestav:: DESTINATION ${KESTAV_CMAKE_DIR}
  COMPONENT ${KESTAV_DEV_PACKAGE})

configure_package_config_file(cmake/kestavConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfig.cmake
  INSTALL_DESTINATION ${KESTAV_CMAKE_DIR})
# The ABI (table layout, SONAME) holds within a major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestavConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kestavConfigVersion.cmake
  DESTINATION ${KESTAV_CMAKE_DIR} COMPONENT ${KESTAV_DEV_PACKAGE})

# kestav.pc names its prefix as an absolute path, so that at /usr pkg-config
# drops -I/usr/include and the multiarch -L as system directories. The prefix
# is known only when installing (cmake --install --prefix, or the packages'
# /usr), so the file is finished then.
set(KESTAV_PC_PREFIX @KESTAV_PC_PREFIX@)
configure_file(cmake/kestav.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc.in @ONLY)
install(CODE "
  set(KESTAV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/kestav.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/kestav.pc\" @ONLY)"
  COMPONENT ${KESTAV_DEV_PACKAGE})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestav.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${KESTAV_DEV_PACKAGE})

# The Debian changelog is the one home of the release's version and
# maintainer; its latest entry must name the project's version.
set(KESTAV_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${KESTAV_CHANGELOG} kestav_changelog_head LIMIT_COUNT 1)
file(STRINGS ${KESTAV_CHANGELOG} kestav_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*" "\\1" kestav_changelog_version "${kestav_changelog_head}")
string(REGEX REPLACE "^ -- (.+>)  .*" "\\1" KESTAV_MAINTAINER "${kestav_changelog_trailer}")
if(NOT kestav_changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog is at ${kestav_changelog_version}, the project at ${PROJECT_VERSION}")
endif()

# Compressed as Debian ships them (-n: no name or time, so the bytes repeat).
find_program(KESTAV_GZIP gzip REQUIRED)
set(kestav_gzipped)
function(kestav_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KESTAV_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(kestav_gzipped ${kestav_gzipped} ${output} PARENT_SCOPE)
endfunction()

set(kestav_doc ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kestav_doc})
kestav_gzip(${KESTAV_CHANGELOG} ${kestav_doc}/changelog.gz)
set(kestav_pages
  "kestav.3 ${KESTAV_DEV_PACKAGE}"
  "kestav.conf.5 ${KESTAV_TOOLS_PACKAGE}"
  "kestav-check.1 ${KESTAV_TOOLS_PACKAGE}")
foreach(entry IN LISTS kestav_pages)
  separate_arguments(entry)
  list(GET entry 0 page)
  list(GET entry 1 package)
  if(page STREQUAL "kestav-check.1" AND NOT KESTAV_BUILD_TOOLS)
    continue()
  endif()
  string(REGEX REPLACE ".*\\." "" section ${page})
  kestav_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${kestav_doc}/${page}.gz)
  install(FILES ${kestav_doc}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${package})
endforeach()
add_custom_target(kestav_compressed_docs ALL DEPENDS ${kestav_gzipped})

set(kestav_packages ${KESTAV_RUNTIME_PACKAGE} ${KESTAV_DEV_PACKAGE})
if(KESTAV_BUILD_TOOLS)
  list(APPEND kestav_packages ${KESTAV_TOOLS_PACKAGE})
endif()
# The copyright file in Debian's machine-readable format, made from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestav_license)
if(NOT kestav_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the licence text")
endif()
set(kestav_copyright "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" kestav_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " kestav_license_text "${kestav_license_text}")
file(WRITE ${kestav_doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${kestav_copyright}
License: Expat

License: Expat
 ${kestav_license_text}
")
foreach(package IN LISTS kestav_packages)
  install(FILES ${kestav_doc}/copyright ${kestav_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()

# The runtime package's control files: the shlibs entry, and the ldconfig
# trigger that dpkg runs once per transaction (no maintainer scripts).
set(kestav_control ${CMAKE_CURRENT_BINARY_DIR}/packaging/${KESTAV_RUNTIME_PACKAGE})
file(MAKE_DIRECTORY ${kestav_control})
file(WRITE ${kestav_control}/shlibs
  "libkestav ${PROJECT_VERSION_MAJOR} ${KESTAV_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(WRITE ${kestav_control}/triggers "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kestav_packages})
set(CPACK_PACKAGE_NAME kestav)
set(CPACK_PACKAGE_VENDOR "kestav")
set(CPACK_PACKAGE_CONTACT "${KESTAV_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs at the packages' own prefix (into a staging DESTDIR), so
# kestav.pc says /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# package section description [DEPENDS relations]: CPack names a component's
# variables in upper case.
function(kestav_package package section description)
  cmake_parse_arguments(arg "" "DEPENDS" "" ${ARGN})
  string(TOUPPER ${package} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}" PARENT_SCOPE)
  if(arg_DEPENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${arg_DEPENDS}" PARENT_SCOPE)
  endif()
endfunction()
set(kestav_about
  "libkestav.so.1 logs per module to standard output, standard error or files,
as /tmp/kestav.conf decides; SIGUSR2 makes a running program read it again.")

kestav_package(${KESTAV_RUNTIME_PACKAGE} libs
  "${PROJECT_DESCRIPTION}
${kestav_about}
This package holds the shared library.")
string(TOUPPER ${KESTAV_RUNTIME_PACKAGE} kestav_runtime_upper)
set(CPACK_DEBIAN_${kestav_runtime_upper}_PACKAGE_CONTROL_EXTRA
  "${kestav_control}/shlibs;${kestav_control}/triggers")
# CPack's own shlibs and dependency scan would also call ldconfig from
# maintainer scripts; the dependencies are found when packaging instead
# (cmake/cpack_project.cmake).
set(CPACK_DEBIAN_${kestav_runtime_upper}_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-project.cmake CONTENT "
set(kestav_library \"$<TARGET_FILE:kestav>\")
set(kestav_depends_variable CPACK_DEBIAN_${kestav_runtime_upper}_PACKAGE_DEPENDS)
include(\"${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-project.cmake)

kestav_package(${KESTAV_DEV_PACKAGE} libdevel
  "${PROJECT_DESCRIPTION} - development files
${kestav_about}
This package holds the header, the pkg-config and CMake files and the
manual page kestav(3)."
  DEPENDS "${KESTAV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

if(KESTAV_BUILD_TOOLS)
  kestav_package(${KESTAV_TOOLS_PACKAGE} utils
    "checker for kestav logging configurations
kestav-check reads /tmp/kestav.conf as libkestav.so.1 does and reports each
line, each module row and whether the file would load; --test tells whether
a given message would be written, and where.")
  string(TOUPPER ${KESTAV_TOOLS_PACKAGE} kestav_tools_upper)
  set(CPACK_DEBIAN_${kestav_tools_upper}_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
