# What `cmake --install` puts in place: the library and its headers, the front end, a CMake
# package (find_package(adminkit) gives adminkit::adminkit) and a pkg-config file, all in the
# install component "adminkit". The stand-in vault platform (component "cofrex-standin") is
# installed only when ADMINKIT_INSTALL_COFREX_STANDIN is on; otherwise the installed library
# expects the appliance's own libcofrex.so in ADMINKIT_COFREX_LIBDIR.

include(CMakePackageConfigHelpers)

option(ADMINKIT_INSTALL_COFREX_STANDIN
    "Install the stand-in vault platform (libcofrex.so and cofrexadmin) with adminkit" OFF)
set(ADMINKIT_COFREX_STANDIN_DIR "" CACHE PATH
    "Directory whose lib/ and bin/ receive the stand-in vault platform (such as the appliance's \
/opt/Veltris/Cofrex); empty for the install prefix's own")
set(ADMINKIT_COFREX_LIBDIR "/opt/Veltris/Cofrex/lib" CACHE PATH
    "Where the installed adminkit expects the appliance's libcofrex.so when the stand-in is not installed")
set(ADMINKIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/adminkit" CACHE STRING
    "Where the CMake package files of adminkit are installed, relative to the prefix")
mark_as_advanced(ADMINKIT_INSTALL_CMAKEDIR)

# The directory of the vault library that installed programs link and load: relative to the
# install prefix, or absolute.
if(ADMINKIT_INSTALL_COFREX_STANDIN)
    if(ADMINKIT_COFREX_STANDIN_DIR)
        set(adminkit_cofrex_libdir "${ADMINKIT_COFREX_STANDIN_DIR}/lib")
        set(adminkit_cofrex_bindir "${ADMINKIT_COFREX_STANDIN_DIR}/bin")
    else()
        set(adminkit_cofrex_libdir "${CMAKE_INSTALL_LIBDIR}")
        set(adminkit_cofrex_bindir "${CMAKE_INSTALL_BINDIR}")
    endif()
    install(TARGETS cofrex cofrexadmin COMPONENT cofrex-standin
        LIBRARY DESTINATION "${adminkit_cofrex_libdir}"
        RUNTIME DESTINATION "${adminkit_cofrex_bindir}"
    )
elseif(ADMINKIT_PLATFORM_COFREX)
    get_filename_component(adminkit_cofrex_libdir "${ADMINKIT_COFREX_LIBRARY}" DIRECTORY)
else()
    set(adminkit_cofrex_libdir "${ADMINKIT_COFREX_LIBDIR}")
endif()

# A shared adminkit keeps its soname within a minor version, like the package's compatibility.
set_target_properties(adminkit PROPERTIES
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")

# Installed programs find a shared adminkit beside them and the vault library where it lives.
file(RELATIVE_PATH adminkit_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
if(IS_ABSOLUTE "${adminkit_cofrex_libdir}")
    set(adminkit_cofrex_rpath "${adminkit_cofrex_libdir}")
else()
    file(RELATIVE_PATH adminkit_cofrex_rpath "/${CMAKE_INSTALL_BINDIR}" "/${adminkit_cofrex_libdir}")
    set(adminkit_cofrex_rpath "$ORIGIN/${adminkit_cofrex_rpath}")
endif()
set(adminkit_tool_rpath "${adminkit_cofrex_rpath}")
if(BUILD_SHARED_LIBS)
    list(PREPEND adminkit_tool_rpath "$ORIGIN/${adminkit_bin_to_lib}")
    if(IS_ABSOLUTE "${adminkit_cofrex_libdir}")
        set_target_properties(adminkit PROPERTIES INSTALL_RPATH "${adminkit_cofrex_libdir}")
    else()
        set_target_properties(adminkit PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endif()
list(REMOVE_DUPLICATES adminkit_tool_rpath)

install(TARGETS adminkit adminkit_cofrex EXPORT adminkitTargets COMPONENT adminkit
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/adminkit"
)

if(ADMINKIT_BUILD_TOOLS)
    set_target_properties(adminkit_cli PROPERTIES INSTALL_RPATH "${adminkit_tool_rpath}")
    install(TARGETS adminkit_cli COMPONENT adminkit RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT adminkitTargets COMPONENT adminkit
    NAMESPACE adminkit::
    DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)

configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/adminkitConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/adminkitConfig.cmake"
    INSTALL_DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
    PATH_VARS adminkit_cofrex_libdir
)
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/adminkitConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion
)
install(FILES
    "${PROJECT_BINARY_DIR}/adminkitConfig.cmake"
    "${PROJECT_BINARY_DIR}/adminkitConfigVersion.cmake"
    COMPONENT adminkit
    DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)

# The pkg-config file names the prefix that the files are actually installed in, which is only
# known at install time (`cmake --install --prefix` chooses it then): a script,
# configured now, writes it then.
set(ADMINKIT_PC_FILE "${PROJECT_BINARY_DIR}/adminkit.pc")
configure_file("${CMAKE_CURRENT_LIST_DIR}/AdminkitWritePkgConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/AdminkitWritePkgConfig.cmake" @ONLY)
install(SCRIPT "${PROJECT_BINARY_DIR}/AdminkitWritePkgConfig.cmake" COMPONENT adminkit)
install(FILES "${ADMINKIT_PC_FILE}" COMPONENT adminkit DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
