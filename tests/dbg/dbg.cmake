# The check macros compiled out: one translation unit of test_check is built
# with PLINTH_CHECKS=0 and warnings as errors, so an unused variable or an
# evaluated operand there fails the build or the test.
if(TARGET test_check)
  target_sources(test_check PRIVATE ${CMAKE_CURRENT_LIST_DIR}/check_off.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/check_off.cpp PROPERTIES
    COMPILE_DEFINITIONS PLINTH_CHECKS=0 COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow;-Werror")
endif()

# The symbol tests: a module with and without .symtab, and a library named
# libdw.so.1 that is not libdw, for a child run with LD_LIBRARY_PATH.
if(TARGET test_symbols)
  set(_plinth_symfixture_dir ${CMAKE_BINARY_DIR}/tests/symfixture)
  add_library(symfixture SHARED ${CMAKE_CURRENT_LIST_DIR}/symbols_fixture.cpp)
  set_target_properties(symfixture PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${_plinth_symfixture_dir} NO_SONAME ON)
  target_compile_options(symfixture PRIVATE -fvisibility=hidden)
  add_custom_command(TARGET symfixture POST_BUILD
    COMMAND ${CMAKE_STRIP} --strip-all -o ${_plinth_symfixture_dir}/libsymfixture_stripped.so
            $<TARGET_FILE:symfixture>
    VERBATIM)
  add_library(nolibdw SHARED ${CMAKE_CURRENT_LIST_DIR}/nolibdw_stub.c)
  set_target_properties(nolibdw PROPERTIES OUTPUT_NAME dw PREFIX lib SUFFIX .so.1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/nolibdw)
  add_dependencies(test_symbols symfixture nolibdw)
  target_compile_definitions(test_symbols PRIVATE PLINTH_SYMFIXTURE_DIR="${_plinth_symfixture_dir}"
    PLINTH_NOLIBDW_DIR="${CMAKE_BINARY_DIR}/tests/nolibdw")
endif()
