# Cross build for 64-bit Arm with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and the :arm64 development packages installed
# through multiarch (dpkg --add-architecture arm64), which put their headers
# under /usr/include and their libraries under /usr/lib/aarch64-linux-gnu.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake ...
#
# The test programs run under qemu-user-static: ctest and the test
# discovery start them through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(zr_triplet aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${zr_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${zr_triplet}-g++)
set(CMAKE_AR ${zr_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zr_triplet}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${zr_triplet}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${zr_triplet})

# Libraries and headers of the target only; programs (the code generators,
# pkg-config, git) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${zr_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config reads the arm64 packages' .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${zr_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(zr_qemu qemu-aarch64-static)
if(zr_qemu)
  # Static programs need nothing; dynamic ones find the loader and the
  # libraries of libc6:arm64 (multiarch) in their own places. Only without
  # it does qemu look under the cross toolchain's folder (-L), where a
  # program that forks hangs in qemu 7.
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${zr_qemu})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${zr_qemu} -L /usr/${zr_triplet})
  endif()
endif()
