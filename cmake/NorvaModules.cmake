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

# The library as packaged, made from the bundle <name> in ${NORVA_DIST_DIR}:
# a static archive and a shared library (with a SONAME) whose only global
# names are the functions and variables that HEADERS declare. The bundle
# itself keeps every name: the tests and the programs built here call
# internal functions, and an application linking the packaged library must
# be free to define a log_init or a g_mqtt_handle of its own.
#   norva_dist(<name> MODULES ... HEADERS ... [LINK ...])
# LINK: what the shared library links besides the modules' own dependencies.
function(norva_dist name)
  cmake_parse_arguments(D "" "" "MODULES;HEADERS;LINK" ${ARGN})
  set(dir ${NORVA_DIST_DIR})
  set(names ${dir}/${name}.names)
  set(map ${dir}/${name}.map)
  add_custom_command(OUTPUT ${names} ${map}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/tools/public_names.py ${names} ${map} ${D_HEADERS}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tools/public_names.py ${D_HEADERS}
    COMMENT "Public names of ${name}" VERBATIM)
  add_custom_target(${name}_names DEPENDS ${names} ${map})

  # Static: one relocatable object of the whole bundle, every name but the
  # public ones made local, so nothing internal can clash at link time. The
  # inline C++ code's COMDAT groups are dissolved too: the final link would
  # otherwise keep one group of a name (say from the other library) and
  # discard this object's, whose code now refers to it by a local name.
  set(archive ${dir}/lib${name}.a)
  set(object ${dir}/${name}_all.o)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive} ${object}
    COMMAND ${CMAKE_LINKER} -r -o ${object} --whole-archive $<TARGET_FILE:${name}>
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${names} --remove-section=.group ${object}
    COMMAND ${CMAKE_AR} qc ${archive} ${object}
    COMMAND ${CMAKE_RANLIB} ${archive}
    DEPENDS ${name} ${names}
    COMMENT "Packaged static library ${name}" VERBATIM)
  add_custom_target(${name}_static ALL DEPENDS ${archive})

  set(objs "")
  set(deps "")
  foreach(m ${D_MODULES})
    list(APPEND objs $<TARGET_OBJECTS:${m}_obj>)
    get_target_property(l ${m}_obj LINK_LIBRARIES)
    foreach(x ${l})
      if(NOT x MATCHES "^(norva_|mirova_)")
        list(APPEND deps ${x})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  add_library(${name}_shared SHARED ${objs})
  add_dependencies(${name}_shared ${name}_names)
  target_link_libraries(${name}_shared PRIVATE ${deps} ${D_LINK})
  target_link_options(${name}_shared PRIVATE "LINKER:--version-script=${map}")
  # Sanitizer runtimes are resolved by the program, not the library.
  if(NORVA_SANITIZE STREQUAL "none")
    target_link_options(${name}_shared PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(${name}_shared PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${map})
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

