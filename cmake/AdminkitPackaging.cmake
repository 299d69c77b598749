# `cpack -G DEB` in a build directory makes a Debian package of everything `cmake --install`
# puts in place. Its version is the project's, and its run-time dependencies are worked out by
# dpkg-shlibdeps from what the library and the front end link against (libssl3, libjsoncpp25,
# the C and C++ run-time libraries).

set(ADMINKIT_PACKAGE_CONTACT "adminkit maintainers <adminkit@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME "adminkit")
set(CPACK_PACKAGE_VENDOR "adminkit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The adminkit library (calendar quarters, whole-file I/O, JSON member lookup, base64, RSA and \
the password-vault client), its headers, CMake and pkg-config files, and the adminkit \
command-line front end.")
set(CPACK_PACKAGE_CONTACT "${ADMINKIT_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building programs against the headers and the static library needs the development files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libssl-dev, libjsoncpp-dev, pkg-config")

include(CPack)
