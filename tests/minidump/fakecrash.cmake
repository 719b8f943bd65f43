# Crash-reporting test fixtures: a fake crash handler module that records
# every call (built as crashhandler.so, in a directory of its own so that no
# other test binds it), a module that exports no factory, and a probe program
# that tests copy, with a copy of the library, into a temporary directory.
# The probe finds the library beside itself ($ORIGIN) and nowhere else.
add_library(plinth_fakecrash MODULE ${CMAKE_CURRENT_LIST_DIR}/fakecrash/fakecrash.cpp)
set_target_properties(plinth_fakecrash PROPERTIES PREFIX "" OUTPUT_NAME crashhandler SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakecrash)
target_include_directories(plinth_fakecrash PRIVATE ${PROJECT_SOURCE_DIR}/iface)
target_link_libraries(plinth_fakecrash PRIVATE ${CMAKE_DL_LIBS})

add_library(plinth_fakecrash_nofactory MODULE ${CMAKE_CURRENT_LIST_DIR}/fakecrash/nofactory.cpp)
set_target_properties(plinth_fakecrash_nofactory PROPERTIES PREFIX "" OUTPUT_NAME crashhandler SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakecrash_nofactory)

add_executable(plinth_crash_probe ${CMAKE_CURRENT_LIST_DIR}/fakecrash/probe.cpp)
target_include_directories(plinth_crash_probe PRIVATE ${PROJECT_SOURCE_DIR}/iface)
target_link_libraries(plinth_crash_probe PRIVATE plinth Threads::Threads)
set_target_properties(plinth_crash_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakecrash
  SKIP_BUILD_RPATH OFF BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")

if(TARGET test_minidump_module)
  add_dependencies(test_minidump_module plinth_fakecrash plinth_fakecrash_nofactory plinth_crash_probe)
  target_compile_definitions(test_minidump_module PRIVATE
    PLINTH_FAKECRASH_MODULE="$<TARGET_FILE:plinth_fakecrash>"
    PLINTH_FAKECRASH_NOFACTORY_MODULE="$<TARGET_FILE:plinth_fakecrash_nofactory>"
    PLINTH_CRASH_PROBE="$<TARGET_FILE:plinth_crash_probe>"
    PLINTH_LIBRARY_FILE="$<TARGET_FILE:plinth>"
    PLINTH_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:plinth>")
endif()
