# What `cmake --install` puts in place: the library and its headers, the front end, a CMake
# package (find_package(adminkit) gives adminkit::adminkit) and a pkg-config file.

include(CMakePackageConfigHelpers)

set(ADMINKIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/adminkit" CACHE STRING
    "Where the CMake package files of adminkit are installed, relative to the prefix")
mark_as_advanced(ADMINKIT_INSTALL_CMAKEDIR)

install(TARGETS adminkit EXPORT adminkitTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/adminkit"
)

if(ADMINKIT_BUILD_TOOLS)
    install(TARGETS adminkit_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT adminkitTargets
    NAMESPACE adminkit::
    DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)

configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/adminkitConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/adminkitConfig.cmake"
    INSTALL_DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/adminkitConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion
)
install(FILES
    "${PROJECT_BINARY_DIR}/adminkitConfig.cmake"
    "${PROJECT_BINARY_DIR}/adminkitConfigVersion.cmake"
    DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)

# The pkg-config file names the prefix that the files are actually installed in, which is only
# known at install time (`cmake --install --prefix` and CPack both choose it then).
set(ADMINKIT_PC_FILE "${PROJECT_BINARY_DIR}/adminkit.pc")
install(CODE "
    set(ADMINKIT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(ADMINKIT_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ADMINKIT_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/adminkit.pc.in\" \"${ADMINKIT_PC_FILE}\" @ONLY)
")
install(FILES "${ADMINKIT_PC_FILE}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
