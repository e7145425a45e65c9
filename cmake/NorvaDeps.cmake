# Debian packages: libmbedtls-dev (no pkg-config file), libnghttp2-dev, libcjson-dev,
# libyajl-dev (push parser for documents that grow with the face library).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Lists the public names of the packaged libraries (cmake/tools).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
if(NOT TARGET norva::mbedtls)
  add_library(norva::mbedtls INTERFACE IMPORTED)
  set_target_properties(norva::mbedtls PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${MBEDTLS_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${MBEDTLS_LIB};${MBEDX509_LIB};${MBEDCRYPTO_LIB}")
endif()

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)

# Libraries install to lib/<multiarch triplet> where the build knows it, so
# the packages of several architectures install side by side. Set before any
# subproject (GoogleTest) includes GNUInstallDirs and caches plain "lib".
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
