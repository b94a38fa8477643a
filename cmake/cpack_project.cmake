# Read by cpack before it builds the packages.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Each package's description starts with its own synopsis; CPack would put
# the project's summary above it unless the summary is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")

# The runtime package's Depends, from dpkg-shlibdeps on the shared object
# (kestav_library), into the variable named by kestav_depends_variable.
find_program(kestav_dpkg_shlibdeps dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants a source tree around it: an empty debian/control.
set(kestav_dir ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
file(MAKE_DIRECTORY ${kestav_dir}/debian)
file(TOUCH ${kestav_dir}/debian/control)
execute_process(COMMAND ${kestav_dpkg_shlibdeps} -O ${kestav_library}
  WORKING_DIRECTORY ${kestav_dir}
  OUTPUT_VARIABLE kestav_substvars RESULT_VARIABLE kestav_result ERROR_VARIABLE kestav_error)
if(NOT kestav_result EQUAL 0 OR NOT kestav_substvars MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps ${kestav_library}: ${kestav_error}")
endif()
set(${kestav_depends_variable} "${CMAKE_MATCH_1}")
