# `cpack -G DEB` in a build directory makes the Debian package "adminkit" of the install
# component "adminkit" (library, headers, CMake and pkg-config files, front end) and, when the
# stand-in vault platform is installed too, the package "adminkit-cofrex-standin" of it. Their
# version is the project's, and their run-time dependencies are worked out by dpkg-shlibdeps
# from what the binaries link against (libssl3, libjsoncpp25, the C and C++ run-time
# libraries). The vault's libcofrex.so belongs to the appliance, not to a Debian package, so it
# is no dependency.

set(ADMINKIT_PACKAGE_CONTACT "adminkit maintainers <adminkit@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME "adminkit")
set(CPACK_PACKAGE_VENDOR "adminkit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ADMINKIT_PACKAGE_CONTACT}")
# Each package's description below starts with its own summary line. CPack puts the common
# summary in front of it unless that is CPack's own default, so leave it at that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL adminkit)
if(ADMINKIT_INSTALL_COFREX_STANDIN)
    list(APPEND CPACK_COMPONENTS_ALL cofrex-standin)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the libcofrex.so that the vault module was linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${ADMINKIT_COFREX_BUILD_LIBDIR}")

set(CPACK_DEBIAN_ADMINKIT_PACKAGE_NAME "adminkit")
# The first line of a description is the package's summary.
set(CPACK_COMPONENT_ADMINKIT_DESCRIPTION
    "${PROJECT_DESCRIPTION}
The adminkit library (calendar quarters, whole-file I/O, JSON member lookup, base64, RSA and the
password-vault client), its headers, CMake and pkg-config files, and the adminkit command-line
front end. It uses the appliance's vault client library libcofrex.so.")
# Building programs against the headers and the static library needs the development files.
set(CPACK_DEBIAN_ADMINKIT_PACKAGE_SUGGESTS "libssl-dev, libjsoncpp-dev, pkg-config")

set(CPACK_DEBIAN_COFREX-STANDIN_PACKAGE_NAME "adminkit-cofrex-standin")
set(CPACK_DEBIAN_COFREX-STANDIN_PACKAGE_SECTION "devel")
set(CPACK_COMPONENT_COFREX-STANDIN_DESCRIPTION
    "Stand-in for the appliance's password vault, for development machines only
A client library libcofrex.so and an administration tool cofrexadmin over one SQLite file
($COFREX_STORE), in the places where the appliance keeps its own. Never install it on an
appliance: it replaces the real vault platform.")

include(CPack)
