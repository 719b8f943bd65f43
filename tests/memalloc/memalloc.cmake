# The allocator's helper program: a host that loads libplinth.so at run time
# (so it is deliberately not linked to it) and allocates from an exit handler.
add_executable(memalloc_exit_host ${CMAKE_CURRENT_LIST_DIR}/memalloc_exit_host.cpp)
target_include_directories(memalloc_exit_host PRIVATE ${CMAKE_SOURCE_DIR}/public)
target_link_libraries(memalloc_exit_host PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(memalloc_exit_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(memalloc_exit_host plinth)
if(TARGET test_memalloc)
  add_dependencies(test_memalloc memalloc_exit_host)
endif()

# The operator new override: its test program links it, and a helper host
# linked with it shows the environment switches and the report at exit.
if(TARGET test_new_override)
  target_link_libraries(test_new_override PRIVATE plinth_new_override)
  add_executable(alloc_report_host ${CMAKE_CURRENT_LIST_DIR}/alloc_report_host.cpp)
  target_link_libraries(alloc_report_host PRIVATE plinth_new_override plinth)
  target_compile_options(alloc_report_host PRIVATE -O1 -fno-omit-frame-pointer -fno-inline)
  set_target_properties(alloc_report_host PROPERTIES ENABLE_EXPORTS ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(test_new_override alloc_report_host)
  target_compile_definitions(test_new_override PRIVATE PLINTH_ALLOC_REPORT_HOST="$<TARGET_FILE:alloc_report_host>")
endif()

# New before the allocator exists: a library listed after libplinth.so, so
# that the loader runs its constructor first, allocates from it.
if(TARGET test_new_override)
  add_library(early_new_lib SHARED ${CMAKE_CURRENT_LIST_DIR}/early_new_lib.cpp)
  target_link_libraries(early_new_lib PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(early_new_lib PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_executable(early_new_host ${CMAKE_CURRENT_LIST_DIR}/early_new_host.cpp)
  target_link_libraries(early_new_host PRIVATE plinth_new_override plinth early_new_lib)
  target_link_options(early_new_host PRIVATE -Wl,--no-as-needed)
  set_target_properties(early_new_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(test_new_override early_new_host)
  target_compile_definitions(test_new_override PRIVATE PLINTH_EARLY_NEW_HOST="$<TARGET_FILE:early_new_host>")
endif()
