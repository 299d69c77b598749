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

# The directories where the loader looks anyway, which no run path names.
set(adminkit_system_libdirs
    ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})

# adminkit_set_run_paths(TARGET DESTINATION DIR BUILD DIR... INSTALL DIR...): the run paths of
# an installed binary that is also run in the build tree, leading to the directories BUILD there
# and to INSTALL (relative to the prefix, or absolute) once installed in DESTINATION.
#
# CMake's own run paths end a build-tree run path with an empty entry, which keeps room for the
# installed one that the install writes over it, and the loader takes an empty entry for the
# working directory: a library missing from the build tree would be loaded from wherever the
# binary is run. The run paths here have no empty entry: the build tree's comes from a linker
# option file, its room kept by trailing slashes (which the loader drops), and the install
# writes the installed one over it. Neither names a directory where the loader looks anyway.
function(adminkit_set_run_paths target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESTINATION" "BUILD;INSTALL")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        get_target_property(output_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    else()
        get_target_property(output_dir ${target} LIBRARY_OUTPUT_DIRECTORY)
    endif()
    if(NOT output_dir)
        get_target_property(output_dir ${target} BINARY_DIR)
    endif()

    set(build_path "")
    foreach(dir IN LISTS ARG_BUILD)
        cmake_path(NORMAL_PATH dir)
        string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
        if(dir IN_LIST adminkit_system_libdirs)
            continue()
        endif()
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build_tree)
        if(in_build_tree)
            file(RELATIVE_PATH relative "${output_dir}" "${dir}")
            if(relative STREQUAL "")
                list(APPEND build_path "$ORIGIN")
            else()
                list(APPEND build_path "$ORIGIN/${relative}")
            endif()
        else()
            list(APPEND build_path "${dir}")
        endif()
    endforeach()
    set(install_path "")
    foreach(dir IN LISTS ARG_INSTALL)
        if(IS_ABSOLUTE "${dir}")
            set(installed "${dir}")
        else()
            set(installed "${CMAKE_INSTALL_PREFIX}/${dir}")
        endif()
        cmake_path(NORMAL_PATH installed)
        string(REGEX REPLACE "(.)/$" "\\1" installed "${installed}")
        if(NOT installed IN_LIST adminkit_system_libdirs)
            adminkit_run_path(entry "${ARG_DESTINATION}" "${dir}")
            list(APPEND install_path "${entry}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES build_path)
    list(REMOVE_DUPLICATES install_path)
    list(JOIN build_path ":" build_text)
    list(JOIN install_path ":" install_text)
    if(build_text STREQUAL "" AND install_text STREQUAL "")
        return()
    endif()
    if(build_text STREQUAL "")
        message(FATAL_ERROR "${target} needs a run path once installed but none in the build tree")
    endif()
    string(LENGTH "${install_text}" install_length)
    string(LENGTH "${build_text}" build_length)
    while(build_length LESS install_length)
        string(APPEND build_text "/")
        math(EXPR build_length "${build_length} + 1")
    endwhile()

    set(option_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.run-path")
    # One word, so that it means the same whether the linker reads the file or, as clang's driver
    # does with every @file, the compiler driver does.
    file(CONFIGURE OUTPUT "${option_file}" CONTENT "'-rpath=${build_text}'\n" @ONLY)
    set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
    target_link_options(${target} PRIVATE "LINKER:@${option_file}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${option_file}")
    if(IS_ABSOLUTE "${ARG_DESTINATION}")
        set(installed_file "\$ENV{DESTDIR}${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
    else()
        set(installed_file
            "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
    endif()
    if(install_text STREQUAL "")
        install(CODE "file(RPATH_REMOVE FILE \"${installed_file}\")" COMPONENT adminkit)
    else()
        install(CODE "file(RPATH_SET FILE \"${installed_file}\" NEW_RPATH [=[${install_text}]=])"
            COMPONENT adminkit)
    endif()
endfunction()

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

# Installed files find a shared adminkit in the library directory, and the vault library where
# it lives; in the build tree, where each of them is built.
get_target_property(adminkit_libraries_build_dir adminkit_core BINARY_DIR)
if(BUILD_SHARED_LIBS AND ADMINKIT_BUILD_VAULT)
    adminkit_set_run_paths(adminkit_vault DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        BUILD "${adminkit_libraries_build_dir}" "${ADMINKIT_COFREX_BUILD_LIBDIR}"
        INSTALL "${CMAKE_INSTALL_LIBDIR}" "${ADMINKIT_COFREX_INSTALLED_LIBDIR}")
endif()

if(ADMINKIT_BUILD_TOOLS)
    # The module of the vault commands links the static vault client, and with it libcofrex.so,
    # which it needs a run path to; a shared vault client has its own, and the module needs one
    # to the shared libraries instead.
    set(adminkit_module_dir "${CMAKE_INSTALL_LIBDIR}/adminkit")
    install(TARGETS adminkit_cli COMPONENT adminkit RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(TARGETS adminkit_vault_commands COMPONENT adminkit
        LIBRARY DESTINATION "${adminkit_module_dir}")
    if(BUILD_SHARED_LIBS)
        adminkit_set_run_paths(adminkit_cli DESTINATION "${CMAKE_INSTALL_BINDIR}"
            BUILD "${adminkit_libraries_build_dir}" INSTALL "${CMAKE_INSTALL_LIBDIR}")
        adminkit_set_run_paths(adminkit_vault_commands DESTINATION "${adminkit_module_dir}"
            BUILD "${adminkit_libraries_build_dir}" INSTALL "${CMAKE_INSTALL_LIBDIR}")
    else()
        adminkit_set_run_paths(adminkit_vault_commands DESTINATION "${adminkit_module_dir}"
            BUILD "${ADMINKIT_COFREX_BUILD_LIBDIR}" INSTALL "${ADMINKIT_COFREX_INSTALLED_LIBDIR}")
    endif()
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
