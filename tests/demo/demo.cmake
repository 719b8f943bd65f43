# plinth-demo's tests: the program itself, installed into a scratch prefix by
# each test.
if(TARGET test_demo AND TARGET plinth-demo)
  target_compile_definitions(test_demo PRIVATE PLINTH_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(test_demo plinth-demo)
  if(TARGET crashhandler)
    add_dependencies(test_demo crashhandler)
  endif()
endif()
