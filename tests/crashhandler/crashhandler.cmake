# Crash handler module tests: a helper program that dumps or crashes in known
# functions, and the GoogleTest program that runs it, parses each dump with
# the project's own reader and opens it with LLDB.
add_executable(crashprog_dump ${CMAKE_CURRENT_LIST_DIR}/crashprog_dump.cpp)
target_link_libraries(crashprog_dump PRIVATE plinth Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(crashprog_dump PRIVATE ${PROJECT_SOURCE_DIR}/iface)
# Frame pointers and no inlining keep the named crash functions in every
# backtrace, whatever the build type.
target_compile_options(crashprog_dump PRIVATE -g -O1 -fno-omit-frame-pointer -fno-inline)
target_compile_definitions(crashprog_dump PRIVATE CRASHPROG_MODULE="$<TARGET_FILE:crashhandler>")
target_link_options(crashprog_dump PRIVATE -Wl,--no-as-needed)
add_dependencies(crashprog_dump crashhandler)

if(TARGET test_crashhandler)
  target_sources(test_crashhandler PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/minidump_reader.cpp)
  target_include_directories(test_crashhandler PRIVATE ${PROJECT_SOURCE_DIR}/iface
    ${PROJECT_SOURCE_DIR}/crashhandler)
  target_compile_definitions(test_crashhandler PRIVATE
    CRASHPROG_PATH="$<TARGET_FILE:crashprog_dump>"
    CRASHHANDLER_MODULE_PATH="$<TARGET_FILE:crashhandler>")
  add_dependencies(test_crashhandler crashprog_dump crashhandler)
endif()

# Any test that makes libplinth.so write a minidump (assertions, crashes under
# a catch-and-write wrapper) loads crashhandler.so from the build's lib
# directory: keep those dumps in the build tree instead of the user's home.
# ctest reads this file before it runs the tests, and the tests inherit the
# variable unless it is set already.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/crashhandler_dumpdir.cmake
  "if(NOT DEFINED ENV{CRASHHANDLER_DUMP_DIR})\n"
  "  set(ENV{CRASHHANDLER_DUMP_DIR} \"${CMAKE_BINARY_DIR}/crashdumps\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/crashhandler_dumpdir.cmake)
