# The fuzzers' entry points, built with the ordinary compiler and linked to a
# small driver, replay each fuzzer's committed corpus (seeds and past crash
# inputs) as part of the unit suite.
file(GLOB PLINTH_FUZZ_REPLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
foreach(src ${PLINTH_FUZZ_REPLAY_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" stem ${name})
  add_executable(replay_${stem} ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(replay_${stem} PRIVATE plinth_static)
  target_include_directories(replay_${stem} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME fuzz_replay_${stem}
    COMMAND replay_${stem} ${CMAKE_CURRENT_LIST_DIR}/corpus/${stem})
  set_tests_properties(fuzz_replay_${stem} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
# The minidump reader is plinth-minidump's.
if(TARGET replay_minidump AND TARGET plinth_mdreader)
  target_link_libraries(replay_minidump PRIVATE plinth_mdreader)
endif()
# The folded-stacks reader is plinth-flamegraph's, not the library's.
if(TARGET replay_folded AND TARGET plinth_flamegraph)
  target_link_libraries(replay_folded PRIVATE plinth_flamegraph)
endif()
