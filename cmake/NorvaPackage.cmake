# Debian packages made by cpack (scripts/cross.sh ARCH package):
#   libnorva4     both shared libraries (the SONAME's major version is in
#                 the name)
#   libnorva-dev  both static libraries, the shared libraries' link names,
#                 the headers, the CMake package files (find_package(Norva))
#                 and the pkg-config files (NorvaSDK, mirova_sdk)
#   mirova-demo   the host program
# for the architecture the build targets (amd64, arm64 or armhf). The library
# packages are Multi-Arch: same, so those of several architectures install
# side by side (the libraries live in lib/<triplet>, the rest is identical).
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64")
  set(norva_deb_arch arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^arm.*hf$")
  set(norva_deb_arch armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64")
  set(norva_deb_arch amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE norva_deb_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norva)
set(CPACK_PACKAGE_VENDOR "Mirova")
set(CPACK_PACKAGE_CONTACT "Mirova device team <devices@mirova.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${norva_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)

# The shared libraries are Debian 12's. Cross builds link the C++ runtime
# into the program, not into the libraries.
set(norva_shlib_depends "libc6 (>= 2.36), libmbedtls14, libmbedx509-1, libmbedcrypto7, libnghttp2-14, libcjson1, libyajl2")
set(norva_demo_depends "${norva_shlib_depends}")
string(APPEND norva_shlib_depends ", libstdc++6")
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-static-libstdc\\+\\+")
  string(APPEND norva_demo_depends ", libstdc++6")
endif()

set(norva_runtime_package libnorva${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${norva_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Device SDK (NorvaSDK) and face SDK (mirova_sdk) shared libraries\n The libraries a program linked against libNorvaSDK.so and\n libmirova_sdk.so needs at run time.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${norva_shlib_depends}")
# The dynamic linker learns of the new libraries.
file(WRITE ${CMAKE_BINARY_DIR}/deb_runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb_runtime/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnorva-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Device SDK (NorvaSDK) and face SDK (mirova_sdk) development files\n Headers, static libraries, the shared libraries' link names, the CMake\n package files (find_package(Norva), then link Norva::mirova_sdk or\n Norva::mirova_sdk_shared) and the pkg-config files (NorvaSDK, mirova_sdk).")
# NorvaConfig.cmake finds nghttp2 and cJSON with pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${norva_runtime_package} (= ${PROJECT_VERSION}), libmbedtls-dev (>= 2.28), libnghttp2-dev, libcjson-dev, libyajl-dev, pkgconf | pkg-config")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME mirova-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DEMO_DESCRIPTION
  "Face-library sync host program (mirova_demo)\n Connects a device to the cloud service and keeps its face library in sync.")
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "${norva_demo_depends}")

set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/NorvaDebMultiArch.cmake)

include(CPack)
