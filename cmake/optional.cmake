# The library and the demo need only the compiler. Every other part that needs
# a package is skipped when the package is missing, with one line naming the
# Debian package that brings it. KESTAV_REQUIRE_ALL makes a missing package an
# error instead: the full test run sets it, so that nothing is left out unseen.
option(KESTAV_REQUIRE_ALL "Fail instead of skipping a part whose package is missing" OFF)

# kestav_skip(PART WHAT PACKAGE): PART is not built because WHAT was not found.
function(kestav_skip part what package)
  set(line "${part} not built: ${what} not found (Debian package ${package})")
  if(KESTAV_REQUIRE_ALL)
    message(FATAL_ERROR "${line}")
  endif()
  message(STATUS "kestav: ${line}")
endfunction()
