# cmake -P run-consumer.cmake: installs the built tree into a scratch prefix,
# then builds and runs the consumer once through find_package and once
# through pkg-config.
#   -DPLINTH_BUILD_DIR=...  the configured and built Plinth tree
#   -DCONSUMER_SOURCE_DIR=... this directory
#   -DWORK_DIR=...          scratch directory (wiped)
#   -DCXX=...               the C++ compiler
#   -DEXTRA_FLAGS=...       flags every consumer compile and link needs (sanitizers)
#   -DGENERATOR=...         CMake generator for the consumer (optional)
foreach(var PLINTH_BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${PLINTH_BUILD_DIR} --prefix ${prefix})

# Private headers stay private.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(f ${installed})
  if(f MATCHES "(private\\.h|crashhandler_iface\\.h|_private\\.h)$")
    message(FATAL_ERROR "private header installed: ${f}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/include/plinth/dbg.h)
  message(FATAL_ERROR "public headers missing from ${prefix}/include/plinth")
endif()
# The documents go under share/doc/plinth.
foreach(doc LICENSE README.md)
  if(NOT EXISTS ${prefix}/share/doc/plinth/${doc})
    message(FATAL_ERROR "${doc} not installed in ${prefix}/share/doc/plinth")
  endif()
endforeach()

# 1. find_package(Plinth CONFIG REQUIRED) -> Plinth::plinth
string(REPLACE ";" " " extra_flags_str "${extra_flags}")
set(gen_args)
if(GENERATOR)
  set(gen_args -G ${GENERATOR})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/cmake-build ${gen_args}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DEXPECTED_VERSION=${PLINTH_VERSION}
    "-DCMAKE_CXX_FLAGS=${extra_flags_str}" "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags_str}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/plinth_consumer)
if(NOT run_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "find_package consumer printed '${run_output}'")
endif()
message(STATUS "find_package consumer: ok")

# 2. pkg-config --cflags --libs plinth
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(STATUS "SKIP: pkg-config not found; the pkg-config consumer was not built")
  return()
endif()
file(GLOB pc_file ${prefix}/*/pkgconfig/plinth.pc ${prefix}/*/*/pkgconfig/plinth.pc)
if(NOT pc_file)
  message(FATAL_ERROR "plinth.pc not installed under ${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
if(PLINTH_VERSION)
  run(${PKG_CONFIG} --modversion plinth)
  string(STRIP "${run_output}" pc_version)
  if(NOT pc_version STREQUAL PLINTH_VERSION)
    message(FATAL_ERROR "plinth.pc says version '${pc_version}', the build is ${PLINTH_VERSION}")
  endif()
endif()
run(${PKG_CONFIG} --cflags --libs plinth)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${PKG_CONFIG} --variable=libdir plinth)
string(STRIP "${run_output}" pc_libdir)
run(${CXX} -std=c++17 ${extra_flags} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pc_consumer
    ${pc_flags} -Wl,-rpath,${pc_libdir})
run(${WORK_DIR}/pc_consumer)
if(NOT run_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "pkg-config consumer printed '${run_output}'")
endif()
message(STATUS "pkg-config consumer: ok")
