# plinth-flamegraph's tests: the renderer on its own (geometry, input
# errors, text), and the installed-tree program driven as a user runs it,
# with its script run in headless Chromium.
if(TARGET test_flamegraph)
  target_link_libraries(test_flamegraph PRIVATE plinth_flamegraph)
  target_compile_definitions(test_flamegraph PRIVATE
    PLINTH_FLAMEGRAPH_TOOL="$<TARGET_FILE:plinth-flamegraph>")
  add_dependencies(test_flamegraph plinth-flamegraph)
endif()
