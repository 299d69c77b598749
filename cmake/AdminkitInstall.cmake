# What `cmake --install` puts in place, all in the install component "adminkit": the libraries
# libadminkit-core and libadminkit-vault and their headers in include/adminkit/, the front end
# and the module of its vault subcommands, a CMake package with the components core and vault
# (find_package(adminkit COMPONENTS ...)) and the pkg-config files adminkit-core.pc,
# adminkit-vault.pc and adminkit.pc for both. The stand-in vault platform, when it is installed,
# has install rules of its own (see AdminkitVaultPlatform.cmake).

include(CMakePackageConfigHelpers)

set(ADMINKIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/adminkit" CACHE STRING
    "Where the CMake package files of adminkit are installed, relative to the prefix")
mark_as_advanced(ADMINKIT_INSTALL_CMAKEDIR)

# The run path from an installed file in `from_dir` (relative to the prefix) to `to_dir`
# (relative to the prefix, or absolute).
function(adminkit_run_path out from_dir to_dir)
    if(IS_ABSOLUTE "${to_dir}")
        set(${out} "${to_dir}" PARENT_SCOPE)
    else()
        file(RELATIVE_PATH relative "/${from_dir}" "/${to_dir}")
        if(relative STREQUAL "")
            set(${out} "$ORIGIN" PARENT_SCOPE)
        else()
            set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Installed files find a shared adminkit in the library directory, and the vault library where
# it lives.
if(ADMINKIT_BUILD_VAULT)
    adminkit_run_path(adminkit_lib_cofrex_rpath "${CMAKE_INSTALL_LIBDIR}"
        "${ADMINKIT_COFREX_INSTALLED_LIBDIR}")
endif()
if(BUILD_SHARED_LIBS AND ADMINKIT_BUILD_VAULT)
    set(adminkit_vault_rpath "$ORIGIN" "${adminkit_lib_cofrex_rpath}")
    list(REMOVE_DUPLICATES adminkit_vault_rpath)
    set_target_properties(adminkit_vault PROPERTIES INSTALL_RPATH "${adminkit_vault_rpath}")
endif()

install(TARGETS adminkit_core EXPORT adminkit-core-targets COMPONENT adminkit
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/adminkit"
)
if(ADMINKIT_BUILD_VAULT)
    install(TARGETS adminkit_vault adminkit_cofrex adminkit EXPORT adminkit-vault-targets
        COMPONENT adminkit
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
        PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/adminkit"
    )
endif()

if(ADMINKIT_BUILD_TOOLS)
    # The module of the vault commands links the static vault client, and with it libcofrex.so,
    # which it needs a run path to; a shared vault client has its own, and the module needs one
    # to the shared libraries instead.
    set(adminkit_module_dir "${CMAKE_INSTALL_LIBDIR}/adminkit")
    if(BUILD_SHARED_LIBS)
        adminkit_run_path(adminkit_module_rpath "${adminkit_module_dir}"
            "${CMAKE_INSTALL_LIBDIR}")
        adminkit_run_path(adminkit_tool_lib_rpath "${CMAKE_INSTALL_BINDIR}"
            "${CMAKE_INSTALL_LIBDIR}")
        set_target_properties(adminkit_cli PROPERTIES INSTALL_RPATH "${adminkit_tool_lib_rpath}")
    else()
        adminkit_run_path(adminkit_module_rpath "${adminkit_module_dir}"
            "${ADMINKIT_COFREX_INSTALLED_LIBDIR}")
    endif()
    set_target_properties(adminkit_vault_commands PROPERTIES
        INSTALL_RPATH "${adminkit_module_rpath}")
    install(TARGETS adminkit_cli COMPONENT adminkit RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(TARGETS adminkit_vault_commands COMPONENT adminkit
        LIBRARY DESTINATION "${adminkit_module_dir}")
endif()

# A development build's vault client runs the stand-in's tool from the build tree.
if(COFREX_ADMIN_PATH MATCHES "^\\$<")
    install(CODE "message(WARNING \"This build's vault client runs the stand-in's \
cofrexadmin of its build tree: for an install, configure with -DADMINKIT_BUILD_TESTS=OFF \
-DADMINKIT_BUILD_BENCHMARKS=OFF, or set COFREX_ADMIN_PATH or ADMINKIT_INSTALL_COFREX_STANDIN\")"
        COMPONENT adminkit)
endif()

install(EXPORT adminkit-core-targets COMPONENT adminkit
    NAMESPACE adminkit::
    DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
)
if(ADMINKIT_BUILD_VAULT)
    install(EXPORT adminkit-vault-targets COMPONENT adminkit
        NAMESPACE adminkit::
        DESTINATION "${ADMINKIT_INSTALL_CMAKEDIR}"
    )
endif()

# Where the package looks for libcofrex.so: absolute, or relative to the prefix.
set(adminkit_cofrex_libdir "${ADMINKIT_COFREX_INSTALLED_LIBDIR}")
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

# The pkg-config files name the prefix that the files are actually installed in, which is only
# known at install time (`cmake --install --prefix` chooses it then): a script, configured now,
# writes them then from their templates.
set(ADMINKIT_PC_TEMPLATE_DIR "${CMAKE_CURRENT_LIST_DIR}/pkgconfig")
set(ADMINKIT_PC_DIR "${PROJECT_BINARY_DIR}/pkgconfig")
configure_file("${CMAKE_CURRENT_LIST_DIR}/AdminkitWritePkgConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/AdminkitWritePkgConfig.cmake" @ONLY)
install(SCRIPT "${PROJECT_BINARY_DIR}/AdminkitWritePkgConfig.cmake" COMPONENT adminkit)
set(adminkit_pc_files adminkit-core)
if(ADMINKIT_BUILD_VAULT)
    list(APPEND adminkit_pc_files adminkit-vault adminkit)
endif()
list(TRANSFORM adminkit_pc_files PREPEND "${ADMINKIT_PC_DIR}/")
list(TRANSFORM adminkit_pc_files APPEND ".pc")
install(FILES ${adminkit_pc_files} COMPONENT adminkit
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
