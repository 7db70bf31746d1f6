# DZ_STATIC: the programs need no shared library at run time, so that one
# build runs on every distribution of its architecture, whatever C library,
# libstdc++ or OpenSSL it ships. Included before the packages are looked
# up; zr.cmake adds the link flags and swaps the targets that name a shared
# library for their static archives.
if(NOT DZ_STATIC)
  return()
endif()
if(DZ_SANITIZE OR DZ_FUZZ)
  message(FATAL_ERROR "DZ_STATIC does not combine with DZ_SANITIZE or DZ_FUZZ")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# find_library, and pkg_check_modules' IMPORTED_TARGET through it, take
# only archives (libseccomp.a, libgtest.a, ...).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
