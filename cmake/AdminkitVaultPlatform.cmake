# The vault platform that adminkit's vault client is built against, and where installed programs
# find it. This is the one place that chooses between the appliance's own libcofrex.so
# (ADMINKIT_PLATFORM_COFREX) and the stand-in of platform/cofrex, which is built, tested and
# needs SQLite only when the appliance's platform is not chosen. It defines:
#
#   Cofrex::client                  the libcofrex.so that is linked, with the declarations of
#                                   cofrex.h
#   ADMINKIT_COFREX_BUILD_LIBDIR     the directory of that libcofrex.so
#   ADMINKIT_COFREX_INSTALLED_LIBDIR where installed programs load libcofrex.so from: absolute, or
#                                   relative to the install prefix
#   COFREX_ADMIN_PATH               the administration tool that CofrexManager runs, unless the
#                                   cache entry of that name already names one
#
# and, with the stand-in, its targets cofrex and cofrexadmin. The stand-in is the default only
# where adminkit is the top-level project: a project that takes adminkit in with
# add_subdirectory() links the appliance's platform (or sets ADMINKIT_BUILD_VAULT to OFF).

if(PROJECT_IS_TOP_LEVEL)
    set(adminkit_platform_default OFF)
else()
    set(adminkit_platform_default ON)
endif()
option(ADMINKIT_PLATFORM_COFREX
    "Link the vault platform's own libcofrex.so instead of the stand-in in platform/cofrex"
    ${adminkit_platform_default})
set(ADMINKIT_COFREX_LIBDIR "/opt/Veltris/Cofrex/lib" CACHE PATH
    "Where the appliance keeps its libcofrex.so: the platform's library that is linked with \
ADMINKIT_PLATFORM_COFREX, and where installed programs load it from unless the stand-in is \
installed")
set(COFREX_ADMIN_PATH "" CACHE FILEPATH
    "The vault's administration tool that CofrexManager runs; empty for the one that goes with \
the chosen platform")
option(ADMINKIT_INSTALL_COFREX_STANDIN
    "Install the stand-in vault platform (libcofrex.so and cofrexadmin) with adminkit" OFF)
set(ADMINKIT_COFREX_STANDIN_DIR "" CACHE PATH
    "Directory whose lib/ and bin/ receive the stand-in vault platform (such as the appliance's \
/opt/Veltris/Cofrex); empty for the install prefix's own")

set(adminkit_appliance_admin_path "/opt/Veltris/Cofrex/bin/cofrexadmin")

if(ADMINKIT_PLATFORM_COFREX)
    if(ADMINKIT_INSTALL_COFREX_STANDIN)
        message(FATAL_ERROR "ADMINKIT_INSTALL_COFREX_STANDIN needs the stand-in, which is not "
            "built when ADMINKIT_PLATFORM_COFREX is ON: turn one of them off")
    endif()
    find_library(ADMINKIT_COFREX_LIBRARY cofrex PATHS "${ADMINKIT_COFREX_LIBDIR}" NO_DEFAULT_PATH
        DOC "The vault platform's client library libcofrex.so")
    if(NOT ADMINKIT_COFREX_LIBRARY)
        message(FATAL_ERROR "ADMINKIT_PLATFORM_COFREX is ON but the platform's library "
            "${ADMINKIT_COFREX_LIBDIR}/libcofrex.so was not found: set ADMINKIT_COFREX_LIBDIR to "
            "its directory, or ADMINKIT_COFREX_LIBRARY to its path; or set "
            "ADMINKIT_PLATFORM_COFREX to OFF for the stand-in (which needs SQLite), or "
            "ADMINKIT_BUILD_VAULT to OFF for adminkit::core alone")
    endif()
    # cofrex.h declares the platform's calls for both the platform's library and the stand-in.
    add_library(Cofrex::client UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Cofrex::client PROPERTIES
        IMPORTED_LOCATION "${ADMINKIT_COFREX_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/platform/cofrex")
    get_filename_component(ADMINKIT_COFREX_BUILD_LIBDIR "${ADMINKIT_COFREX_LIBRARY}" DIRECTORY)
    set(ADMINKIT_COFREX_INSTALLED_LIBDIR "${ADMINKIT_COFREX_BUILD_LIBDIR}")
    set(adminkit_default_admin_path "${adminkit_appliance_admin_path}")
else()
    add_subdirectory(platform/cofrex)
    add_library(Cofrex::client ALIAS cofrex)
    get_target_property(ADMINKIT_COFREX_BUILD_LIBDIR cofrex BINARY_DIR)
    if(ADMINKIT_INSTALL_COFREX_STANDIN)
        if(ADMINKIT_COFREX_STANDIN_DIR)
            set(ADMINKIT_COFREX_INSTALLED_LIBDIR "${ADMINKIT_COFREX_STANDIN_DIR}/lib")
            set(adminkit_standin_bindir "${ADMINKIT_COFREX_STANDIN_DIR}/bin")
        else()
            set(ADMINKIT_COFREX_INSTALLED_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
            set(adminkit_standin_bindir "${CMAKE_INSTALL_BINDIR}")
        endif()
        if(ADMINKIT_INSTALL)
            install(TARGETS cofrex cofrexadmin COMPONENT cofrex-standin
                LIBRARY DESTINATION "${ADMINKIT_COFREX_INSTALLED_LIBDIR}"
                RUNTIME DESTINATION "${adminkit_standin_bindir}")
        endif()
        # The installed programs run the installed stand-in's tool.
        if(IS_ABSOLUTE "${adminkit_standin_bindir}")
            set(adminkit_default_admin_path "${adminkit_standin_bindir}/cofrexadmin")
        else()
            set(adminkit_default_admin_path
                "${CMAKE_INSTALL_PREFIX}/${adminkit_standin_bindir}/cofrexadmin")
        endif()
    else()
        set(ADMINKIT_COFREX_INSTALLED_LIBDIR "${ADMINKIT_COFREX_LIBDIR}")
        # A development build (one with the tests or the benchmarks) runs the stand-in's tool
        # where this build tree has it; any other is built to be installed beside the
        # appliance's platform.
        if(ADMINKIT_BUILD_TESTS OR ADMINKIT_BUILD_BENCHMARKS)
            set(adminkit_default_admin_path "$<TARGET_FILE:cofrexadmin>")
        else()
            set(adminkit_default_admin_path "${adminkit_appliance_admin_path}")
        endif()
    endif()
endif()

# A plain variable, so that the cache entry keeps saying "empty: chosen with the platform" and
# a build directory configured afresh chooses again.
if(NOT COFREX_ADMIN_PATH)
    set(COFREX_ADMIN_PATH "${adminkit_default_admin_path}")
endif()
