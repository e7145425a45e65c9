# A module is one source folder built as an object library plus a static
# library of the same objects, so a test links only the modules it needs and
# the deliverables bundle every module without compiling anything twice.
set(NORVA_DEVICE_MODULES "" CACHE INTERNAL "")
set(NORVA_FACE_MODULES "" CACHE INTERNAL "")

# norva_module(<name> KIND device|face [SOURCES ...] [DEPS ...] [PUBLIC_HEADERS ...])
# Without SOURCES every *.cpp and *.c of the calling folder is taken.
function(norva_module name)
  cmake_parse_arguments(M "" "KIND" "SOURCES;DEPS;PUBLIC_HEADERS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(NOT M_SOURCES)
    set(M_SOURCES ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name}_obj OBJECT ${M_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_link_libraries(${name}_obj PUBLIC ${M_DEPS} Threads::Threads)
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name} PUBLIC ${name}_obj)
  if(M_KIND STREQUAL "device")
    set(NORVA_DEVICE_MODULES ${NORVA_DEVICE_MODULES} ${name} CACHE INTERNAL "")
  else()
    set(NORVA_FACE_MODULES ${NORVA_FACE_MODULES} ${name} CACHE INTERNAL "")
  endif()
  # PUBLIC_HEADERS are glob patterns relative to the module folder.
  foreach(pattern ${M_PUBLIC_HEADERS})
    file(GLOB hs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    set_property(GLOBAL APPEND PROPERTY NORVA_PUBLIC_HEADERS_${M_KIND} ${hs})
  endforeach()
endfunction()

function(norva_add_module_dirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# A deliverable: one static archive of the given modules' objects.
function(norva_bundle name)
  set(objs "")
  set(incs "")
  set(deps "")
  foreach(m ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${m}_obj>)
  endforeach()
  add_library(${name} STATIC ${objs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  foreach(m ${ARGN})
    get_target_property(d ${m}_obj INCLUDE_DIRECTORIES)
    foreach(i ${d})
      target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${i}>)
    endforeach()
    get_target_property(l ${m}_obj LINK_LIBRARIES)
    foreach(x ${l})
      if(NOT x MATCHES "^(norva_|mirova_)")
        target_link_libraries(${name} PUBLIC ${x})
      endif()
    endforeach()
  endforeach()
  target_include_directories(${name} INTERFACE $<INSTALL_INTERFACE:include/${name}>)
endfunction()

# NORVA_TIME_FACTOR (a whole number, from the environment at configure time,
# 1 by default) is how much slower than native the tests run, e.g. under an
# emulator: it stretches each test's time-out and reaches the tests' own
# waits through their environment (tests/support reads it).
set(NORVA_TIME_FACTOR "$ENV{NORVA_TIME_FACTOR}" CACHE STRING "How much slower than native the tests run")
if(NOT NORVA_TIME_FACTOR MATCHES "^[1-9][0-9]*$")
  set_property(CACHE NORVA_TIME_FACTOR PROPERTY VALUE 1)
endif()

# norva_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One test executable registered as one CTest test (gtest filters are per binary).
function(norva_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} norva_test_support GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${NORVA_TIME_FACTOR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "NORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};NORVA_BINARY_DIR=${CMAKE_BINARY_DIR};NORVA_TIME_FACTOR=${NORVA_TIME_FACTOR}")
endfunction()

