# The check macros compiled out: one translation unit of test_check is built
# with PLINTH_CHECKS=0 and warnings as errors, so an unused variable or an
# evaluated operand there fails the build or the test.
if(TARGET test_check)
  target_sources(test_check PRIVATE ${CMAKE_CURRENT_LIST_DIR}/check_off.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/check_off.cpp PROPERTIES
    COMPILE_DEFINITIONS PLINTH_CHECKS=0 COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow;-Werror")
endif()
