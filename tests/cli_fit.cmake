# The clustfit program run end to end on the example data sets: request checking and the fit
# command's output. The test runs the built program, whose path it is given at compile time.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME cli_fit_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_fit_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET cli_fit_test)
  target_compile_definitions(cli_fit_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(cli_fit_test clustfit_cli)
endif()
