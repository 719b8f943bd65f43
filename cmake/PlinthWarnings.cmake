# The one warning list of the tree: the library, the crash handler module,
# tests, tools, benchmarks and fuzzers are all built with it (it is applied as
# a directory option from the top-level CMakeLists.txt, so every target added
# below it gets it). -Wsign-conversion is left out: it fires on most index and
# size arithmetic and says little there.
#
# PLINTH_WERROR=ON turns every warning into an error; CI builds with it.
option(PLINTH_WERROR "Treat compiler warnings as errors" OFF)

set(PLINTH_WARNING_FLAGS -Wall -Wextra -Wshadow -Wconversion -Wdouble-promotion -Wcast-qual
  -Wformat=2 -Wno-format-nonliteral)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PLINTH_WARNING_FLAGS -Wduplicated-cond -Wlogical-op)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's -Wconversion also enables the sign conversions left out above.
  list(APPEND PLINTH_WARNING_FLAGS -Wno-sign-conversion -Wno-implicit-int-float-conversion)
endif()
if(PLINTH_WERROR)
  list(APPEND PLINTH_WARNING_FLAGS -Werror)
  # GCC's flow analysis sees through sanitizer instrumentation poorly and
  # reports uninitialised uses inside the standard library's own headers
  # (std::regex, std::function) in sanitizer builds; those stay warnings.
  if(PLINTH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND PLINTH_WARNING_FLAGS -Wno-error=maybe-uninitialized)
  endif()
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${PLINTH_WARNING_FLAGS}>")
