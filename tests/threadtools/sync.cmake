# The synchronization tests: a helper program that the cross-process tests
# execute afresh, so that named objects are met by a process that shares
# nothing with the test but the kernel.
add_executable(syncprog_peer ${CMAKE_CURRENT_LIST_DIR}/syncprog_peer.cpp)
target_link_libraries(syncprog_peer PRIVATE plinth Threads::Threads)
if(TARGET test_semset)
  add_dependencies(test_semset syncprog_peer)
  target_compile_definitions(test_semset PRIVATE PLINTH_SYNCPROG_PEER="$<TARGET_FILE:syncprog_peer>")
endif()
