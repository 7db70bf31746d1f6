# The Debian package: the helper under libexec/du-zave/, the agent tool under
# bin/ (the install() rules beside the two targets), and the README. Runtime
# dependencies come from dpkg-shlibdeps, so the package asks for the shared
# libraries the binaries were linked against, in the versions they need.
#
#   cmake --preset package && cmake --build --preset package && cpack --preset package

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(ZR_PACKAGE_CONTACT "du-zave maintainers <du-zave@tarnwick.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME du-zave)
set(CPACK_PACKAGE_VERSION ${ZR_RELEASE})
set(CPACK_PACKAGE_VENDOR Tarnwick)
set(CPACK_PACKAGE_CONTACT ${ZR_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Process Helper of the host monitoring agent")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The agent starts du-zave as a long-running child and asks it, over a binary\n"
    "value stream on two pipes, which TCP addresses a process listens on (also\n"
    "inside the process's own network namespace) and for its version. The\n"
    "helper runs only from a mode-0500 copy owned by the agent's user, with the\n"
    "ambient capabilities cap_sys_ptrace and cap_dac_read_search; du-zave-agent\n"
    "starts it that way.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The parameter store is reached over HTTPS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
