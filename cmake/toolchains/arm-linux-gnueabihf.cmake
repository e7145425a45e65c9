# Cross build for arm-linux-gnueabihf with Debian's cross compiler
# (crossbuild-essential-armhf) and the multiarch
# development packages of the dependencies (libmbedtls-dev, libnghttp2-dev and
# libcjson-dev for that architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
include(${CMAKE_CURRENT_LIST_DIR}/NorvaCrossCommon.cmake)
