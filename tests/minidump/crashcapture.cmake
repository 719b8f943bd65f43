# Process-wide crash capture: a helper program that crashes in known
# functions, run by test_crashcapture. It finds the library first beside
# itself ($ORIGIN, for the copy a test makes without crashhandler.so) and
# then in the build's lib directory.
add_executable(capture_prog ${CMAKE_CURRENT_LIST_DIR}/crashcapture/capture_prog.cpp)
target_link_libraries(capture_prog PRIVATE plinth Threads::Threads)
# Frame pointers and no inlining keep the named crash functions in the
# report and in every debugger's backtrace, whatever the build type.
target_compile_options(capture_prog PRIVATE -g -O1 -fno-omit-frame-pointer -fno-inline)
set_target_properties(capture_prog PROPERTIES BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "\$ORIGIN:${CMAKE_BINARY_DIR}/lib")
add_dependencies(capture_prog crashhandler)

if(TARGET test_crashcapture)
  target_sources(test_crashcapture PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/minidump_reader.cpp)
  add_dependencies(test_crashcapture capture_prog crashhandler plinth-minidump)
  target_compile_definitions(test_crashcapture PRIVATE
    CAPTURE_PROG="$<TARGET_FILE:capture_prog>"
    MINIDUMP_TOOL="$<TARGET_FILE:plinth-minidump>"
    PLINTH_LIBRARY_FILE="$<TARGET_FILE:plinth>"
    PLINTH_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:plinth>")
endif()
