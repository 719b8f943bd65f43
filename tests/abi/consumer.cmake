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
    -DPLINTH_VERSION=${PROJECT_VERSION}
    "-DGENERATOR=${CMAKE_GENERATOR}"
    "-DEXTRA_FLAGS=${_plinth_consumer_flags}"
    -P ${CMAKE_CURRENT_LIST_DIR}/consumer/run-consumer.cmake)
set_tests_properties(package_consumer PROPERTIES LABELS packaging TIMEOUT 600)

# The README's install and link recipes, run word for word (a Release build of
# the library without tests; sanitizer builds leave it to the plain build).
if(NOT PLINTH_SANITIZE)
  add_test(NAME readme_recipes
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_recipes.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/readme-recipes-work)
  set_tests_properties(readme_recipes PROPERTIES LABELS packaging TIMEOUT 900
    SKIP_REGULAR_EXPRESSION "^SKIP:")
endif()
