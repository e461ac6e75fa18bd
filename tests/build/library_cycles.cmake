# A build test over every static library of the project: none may need
# another that needs it back (see library_cycles.py).
function(boot_collect_static_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(files)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND files $<TARGET_FILE:${t}>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    boot_collect_static_libraries(${d} more)
    list(APPEND files ${more})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

boot_collect_static_libraries(${CMAKE_SOURCE_DIR} _boot_static_libraries)
add_test(NAME static_libraries_without_cycles
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/library_cycles.py ${_boot_static_libraries})
set_tests_properties(static_libraries_without_cycles PROPERTIES LABELS build)
