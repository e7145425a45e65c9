# Debian's mbedTLS is built without MBEDTLS_PLATFORM_MEMORY, so the port
# cannot install its counting allocator at run time. counted_mbedtls(<target>)
# links the target against copies of the static archives whose calloc/free
# are renamed to norva_counted_tls_calloc/norva_counted_tls_free; the target
# defines those two and forwards them to the port's counting hooks.
function(counted_mbedtls target)
  set(archives "")
  foreach(lib mbedtls mbedx509 mbedcrypto)
    find_file(NORVA_${lib}_STATIC lib${lib}.a PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib REQUIRED)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/lib${lib}_counted.a)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_OBJCOPY} --redefine-sym calloc=norva_counted_tls_calloc
              --redefine-sym free=norva_counted_tls_free ${NORVA_${lib}_STATIC} ${out}
      DEPENDS ${NORVA_${lib}_STATIC}
      COMMENT "Counting copy of lib${lib}.a")
    list(APPEND archives ${out})
  endforeach()
  add_custom_target(${target}_counted_archives DEPENDS ${archives})
  add_dependencies(${target} ${target}_counted_archives)
  # The port's objects, not the norva_port archive: that one brings the shared mbedTLS.
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:norva_port_obj>)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:norva_port_obj,INCLUDE_DIRECTORIES>
                             ${MBEDTLS_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${archives} norva_core Threads::Threads)
endfunction()
