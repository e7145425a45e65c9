# Debian packages made by cpack (scripts/cross.sh ARCH package):
#   libnorva-dev  both static libraries, their headers and the CMake package
#                 files (find_package(Norva))
#   mirova-demo   the host program
# for the architecture the build targets (amd64, arm64 or armhf).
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
set(CPACK_COMPONENTS_ALL dev demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${norva_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnorva-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Device SDK (NorvaSDK) and face SDK (mirova_sdk) static libraries\n Headers, static libraries and the CMake package files: find_package(Norva)\n and link Norva::NorvaSDK or Norva::mirova_sdk.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libmbedtls-dev (>= 2.28), libnghttp2-dev, libcjson-dev, libyajl-dev")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME mirova-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DEMO_DESCRIPTION
  "Face-library sync host program (mirova_demo)\n Connects a device to the cloud service and keeps its face library in sync.")
# The shared libraries are Debian 12's; cross builds link the C++ runtime in.
set(norva_demo_depends "libc6 (>= 2.36), libmbedtls14, libmbedx509-1, libmbedcrypto7, libnghttp2-14, libcjson1, libyajl2")
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-static-libstdc\\+\\+")
  string(APPEND norva_demo_depends ", libstdc++6")
endif()
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "${norva_demo_depends}")

include(CPack)
