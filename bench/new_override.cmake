# bench_new_override links the operator new override; its peer is the same
# source without it.
if(TARGET bench_new_override AND TARGET plinth_new_override)
  target_link_libraries(bench_new_override PRIVATE plinth_new_override)
  add_executable(bench_new_override_peer ${CMAKE_CURRENT_SOURCE_DIR}/bench_new_override.cpp)
  target_compile_definitions(bench_new_override_peer PRIVATE PLINTH_BENCH_NEW_LABEL="libstdc++")
  target_link_libraries(bench_new_override_peer PRIVATE benchmark::benchmark Threads::Threads)
endif()
