# Finds the Debian packages adminkit builds on; a missing one stops the configure step with the
# name of the package that provides it.

function(adminkit_require found debian_package what)
    if(NOT ${found})
        message(FATAL_ERROR
            "${what} was not found: install the Debian package ${debian_package} "
            "(or run scripts/install-deps as root)")
    endif()
endfunction()

find_package(PkgConfig QUIET)
adminkit_require(PkgConfig_FOUND pkg-config "pkg-config")

find_package(OpenSSL 3.0 COMPONENTS Crypto)
adminkit_require(OpenSSL_FOUND libssl-dev "OpenSSL's libcrypto")

# jsoncpp's own package file, so that the installed adminkit package can find it again for its
# consumers with find_dependency(). It cannot be loaded twice in one directory.
if(NOT TARGET JsonCpp::JsonCpp)
    find_package(jsoncpp CONFIG QUIET)
endif()
adminkit_require(jsoncpp_FOUND libjsoncpp-dev "jsoncpp")

if(ADMINKIT_BUILD_TOOLS)
    find_package(CLI11 CONFIG QUIET)
    adminkit_require(CLI11_FOUND libcli11-dev "CLI11")
endif()

if(ADMINKIT_BUILD_TESTS)
    find_package(GTest CONFIG QUIET)
    adminkit_require(GTest_FOUND libgtest-dev "GoogleTest")
    include(GoogleTest)
endif()

if(ADMINKIT_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang++ with libFuzzer: use the fuzz preset")
endif()

if(ADMINKIT_BUILD_BENCHMARKS)
    find_package(benchmark CONFIG QUIET)
    adminkit_require(benchmark_FOUND libbenchmark-dev "Google Benchmark")
endif()
