# The exported names of libplinth.so must match abi/libplinth.symbols.
add_test(NAME abi_exports
  COMMAND bash ${CMAKE_SOURCE_DIR}/abi/check-abi.sh $<TARGET_FILE:plinth>
          ${CMAKE_SOURCE_DIR}/abi/libplinth.symbols)
set_tests_properties(abi_exports PROPERTIES LABELS abi SKIP_REGULAR_EXPRESSION "^SKIP:")

# Start-up runs from one ordered function; no source may add an initialiser of
# its own. Sanitizer instrumentation adds module initialisers, so the check
# runs in plain builds only.
if(NOT PLINTH_SANITIZE)
  add_test(NAME startup_single_initialiser
    COMMAND bash ${CMAKE_SOURCE_DIR}/abi/check-initialisers.sh $<TARGET_FILE:plinth>)
  set_tests_properties(startup_single_initialiser PROPERTIES LABELS abi SKIP_REGULAR_EXPRESSION "^SKIP:")
endif()
