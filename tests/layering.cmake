# Every #include of the production sources keeps to the layers (tests/support/check_layers.cmake
# lists the arrows allowed).
add_test(NAME layering
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(layering PROPERTIES LABELS unit)
