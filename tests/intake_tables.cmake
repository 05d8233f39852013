# Observation intake through the clustfit program: the descriptive tables and "GEEModelInfo" on
# the example data sets against counts the test makes from the CSV files itself, and bad data
# that must end with the engine's message and exit status 1. The test runs the built program.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME intake_tables_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/intake_tables_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET intake_tables_test)
  target_compile_definitions(intake_tables_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(intake_tables_test clustfit_cli clustfit clustmsgen)
endif()
