# Shared build settings: warnings, hardening, sanitizers and the
# one-library-per-folder helper.

add_library(zr_options INTERFACE)
target_compile_options(zr_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${DZ_WERROR}>:-Werror>)

# No build path in what is built: file names in the objects, the debug
# information and the macros are relative to the source (or build) folder,
# so two checkouts of one commit build the same bytes.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE zr_binary_inside)
if(NOT zr_binary_inside)
  add_compile_options(-ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
endif()

# What dpkg-buildflags gives a Debian 12 package build with hardening=+all:
# stack protector, _FORTIFY_SOURCE (it needs the optimiser), format checks,
# position-independent executables, read-only relocations bound at start-up.
if(DZ_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  target_compile_options(zr_options INTERFACE
    -fstack-protector-strong -Wformat -Werror=format-security
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  target_link_options(zr_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
# Static programs: static-PIE where position-independent executables are
# built (DZ_HARDENING; the C library's rcrt1.o starts them and relocates
# them itself), a plain static link otherwise. OpenSSL's libcrypto needs
# pthread and dl symbols, which the static C library holds.
if(DZ_STATIC)
  if(DZ_HARDENING)
    # In place of the -pie that POSITION_INDEPENDENT_CODE gives executables.
    set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
  else()
    target_link_options(zr_options INTERFACE -static)
  endif()
  # Both take libstdc++ and libgcc from their archives too. (No
  # -static-libstdc++: g++ then ends the link with -Bdynamic, and the C
  # library would come back as a shared one.)
  # pugixml's package names its shared library for pugixml::pugixml.
  if(TARGET pugixml::static)
    set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)
  endif()
endif()
if(DZ_SANITIZE)
  target_compile_options(zr_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zr_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz configuration: every library carries libFuzzer's coverage
# instrumentation and the sanitizers; only the fuzz targets link the fuzzer's
# own main (fuzz/CMakeLists.txt).
if(DZ_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zr_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(zr_options INTERFACE -fsanitize=address,undefined)
  # The socket-table readers read in chunks of bytes, not KiB
  # (sys/ps/socket_table.cc, sys/ps/listen_table.cc).
  target_compile_definitions(zr_options INTERFACE DZ_FUZZ_CHUNKS)
endif()

# The cases of a test binary that `filter` (a --gtest_filter, empty for all)
# selects, as CTest tests labelled `label`.
function(zr_discover_tests binary label filter)
  gtest_discover_tests(${binary}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_FILTER "${filter}"
    # One value per property: the discovery splits a list into separate words.
    PROPERTIES LABELS ${label}
               ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true"
               ENVIRONMENT_MODIFICATION "AWS_ENDPOINT_URL=set:http://127.0.0.1:9"
    DISCOVERY_TIMEOUT 60)
endfunction()

# zr_library(<target> [DEPS <targets>...] [TEST_DEPS <targets>...]
#            [ROOT_TESTS <gtest filter>])
# Builds every .cc of the calling folder except *_test.cc, *_bench.cc and main.cc
# into one library; every *_test.cc becomes part of the folder's test binary.
# Its cases carry the label "unit", except those ROOT_TESTS matches (cases
# that need root and skip themselves without it), which carry "root".
function(zr_library target)
  cmake_parse_arguments(ARG "" "ROOT_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|/main)\\.cc$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE zr_options)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(zr::${target} ALIAS ${target})
  if(BUILD_TESTING AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main zr_options)
    target_compile_definitions(${target}_test PRIVATE
      ZR_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    if(ARG_ROOT_TESTS)
      zr_discover_tests(${target}_test unit "-${ARG_ROOT_TESTS}")
      zr_discover_tests(${target}_test root "${ARG_ROOT_TESTS}")
    else()
      zr_discover_tests(${target}_test unit "")
    endif()
  endif()
endfunction()
