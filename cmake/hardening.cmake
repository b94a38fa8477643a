# The hardening a Debian package is built with, for what the packages ship
# (the library and kestav-check): stack protector, fortified libc calls, and
# relocations resolved and made read-only at load (bind-now). Sanitized and
# fuzzing builds leave it out (their runtimes intercept the same calls), and
# fortification needs an optimised build.
function(kestav_harden target)
  if(KESTAV_SANITIZE OR KESTAV_BUILD_FUZZ)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endfunction()
