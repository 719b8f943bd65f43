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
