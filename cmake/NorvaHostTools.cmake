# In a cross build the local cloud still runs on the build machine: its
# mosquitto loads the broker plugin, so the plugin is built with the build
# machine's compiler in a project of its own and put where a native build
# puts it ($build/devcloud).
include(ExternalProject)
ExternalProject_Add(norva_broker_plugin
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host_tools
  BINARY_DIR ${CMAKE_BINARY_DIR}/host_tools
  CMAKE_ARGS -DNORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DNORVA_PLUGIN_DIR=${CMAKE_BINARY_DIR}/devcloud
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wall
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL OFF)
