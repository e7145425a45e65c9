# Installs both archives with their public headers and a package config, so
# another CMake project can find_package(Norva) and link Norva::NorvaSDK or
# Norva::mirova_sdk.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS NorvaSDK mirova_sdk ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
get_property(device_headers GLOBAL PROPERTY NORVA_PUBLIC_HEADERS_device)
get_property(face_headers GLOBAL PROPERTY NORVA_PUBLIC_HEADERS_face)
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

include(NorvaPackage)

# The installed headers, for the API reference (scripts/docs.sh).
string(REPLACE ";" "\n" norva_header_lines "${device_headers};${face_headers}")
file(WRITE ${CMAKE_BINARY_DIR}/norva_public_headers.txt "${norva_header_lines}\n")
