# Installs the built tree into a scratch prefix and builds and runs a tiny
# host against it, through find_package and through pkg-config.
set(_plinth_consumer_flags "")
if(PLINTH_SANITIZE)
  set(_plinth_consumer_flags "-fsanitize=${PLINTH_SANITIZE}")
endif()
add_test(NAME package_consumer
  COMMAND ${CMAKE_COMMAND}
    -DPLINTH_BUILD_DIR=${CMAKE_BINARY_DIR}
    -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-work
    -DCXX=${CMAKE_CXX_COMPILER}
    "-DGENERATOR=${CMAKE_GENERATOR}"
    "-DEXTRA_FLAGS=${_plinth_consumer_flags}"
    -P ${CMAKE_CURRENT_LIST_DIR}/consumer/run-consumer.cmake)
set_tests_properties(package_consumer PROPERTIES LABELS packaging TIMEOUT 600)
