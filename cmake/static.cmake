# ZR_STATIC: the programs need no shared library at run time, so that one
# build runs on every distribution of its architecture, whatever C library,
# libstdc++ or OpenSSL it ships. Included before the packages are looked
# up; zr.cmake adds the link flags and swaps the targets that name a shared
# library for their static archives.
if(NOT ZR_STATIC)
  return()
endif()
if(ZR_SANITIZE OR ZR_FUZZ)
  message(FATAL_ERROR "ZR_STATIC does not combine with ZR_SANITIZE or ZR_FUZZ")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# find_library, and pkg_check_modules' IMPORTED_TARGET through it, take
# only archives (libseccomp.a, libgtest.a, ...).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
