# The include rules of plinth/README.md: the tree passes the check, and the
# check fails, naming file and rule, on a copy with forbidden includes added.
find_program(PLINTH_BASH bash)
if(PLINTH_BASH)
  add_test(NAME layering_check
    COMMAND ${PLINTH_BASH} ${PROJECT_SOURCE_DIR}/tools/check-layering.sh ${PROJECT_SOURCE_DIR})
  add_test(NAME layering_check_catches_forbidden_includes
    COMMAND ${PLINTH_BASH} ${CMAKE_CURRENT_LIST_DIR}/layering-forbidden.sh ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/layering-work)
  set_tests_properties(layering_check layering_check_catches_forbidden_includes PROPERTIES
    LABELS layering TIMEOUT 120)
endif()
