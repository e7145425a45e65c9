# Cross build for aarch64-linux-gnu with Debian's cross compiler
# (crossbuild-essential-arm64) and the multiarch
# development packages of the dependencies (libmbedtls-dev, libnghttp2-dev and
# libcjson-dev for that architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
include(${CMAKE_CURRENT_LIST_DIR}/NorvaCrossCommon.cmake)
