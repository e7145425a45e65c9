# Installs the packaged libraries (see norva_dist) with their public headers,
# a CMake package config (find_package(Norva): Norva::NorvaSDK and
# Norva::mirova_sdk static, Norva::NorvaSDK_shared and Norva::mirova_sdk_shared)
# and pkg-config files (NorvaSDK, mirova_sdk).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${NORVA_DIST_DIR}/libNorvaSDK.a ${NORVA_DIST_DIR}/libmirova_sdk.a
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS NorvaSDK_shared mirova_sdk_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
get_property(device_headers GLOBAL PROPERTY NORVA_PUBLIC_HEADERS_device)
get_property(face_headers GLOBAL PROPERTY NORVA_PUBLIC_HEADERS_face)
list(APPEND face_headers ${CMAKE_BINARY_DIR}/generated/kivu_mv_version.h)
install(FILES ${device_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NorvaSDK COMPONENT dev)
install(FILES ${face_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirova_sdk COMPONENT dev)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/NorvaConfig.cmake.in
  ${CMAKE_BINARY_DIR}/NorvaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Norva
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/NorvaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/NorvaConfig.cmake ${CMAKE_BINARY_DIR}/NorvaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Norva COMPONENT dev)

# The .pc files find the prefix from their own place, so the same file
# serves a package under /usr and a tree unpacked or installed elsewhere.
string(REGEX REPLACE "[^/]+" ".." norva_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(pc NorvaSDK mirova_sdk)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The licence, where Debian looks for it, in every package.
foreach(component dev runtime demo)
  if(component STREQUAL "dev")
    set(pkg libnorva-dev)
  elseif(component STREQUAL "runtime")
    set(pkg libnorva${PROJECT_VERSION_MAJOR})
  else()
    set(pkg mirova-demo)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
endforeach()

include(NorvaPackage)

# The installed headers, for the API reference (scripts/docs.sh).
string(REPLACE ";" "\n" norva_header_lines "${device_headers};${face_headers}")
file(WRITE ${CMAKE_BINARY_DIR}/norva_public_headers.txt "${norva_header_lines}\n")
