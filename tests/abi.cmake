# The exported names of libplinth.so must match abi/libplinth.symbols.
add_test(NAME abi_exports
  COMMAND bash ${CMAKE_SOURCE_DIR}/abi/check-abi.sh $<TARGET_FILE:plinth>
          ${CMAKE_SOURCE_DIR}/abi/libplinth.symbols)
set_tests_properties(abi_exports PROPERTIES LABELS abi SKIP_REGULAR_EXPRESSION "^SKIP:")
