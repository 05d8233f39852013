# What the clustfit program shows a reader: Wald tests against numbers computed in R, progress
# lines on a pseudo-terminal but not on a pipe, messages on standard error and in messages.csv,
# and the JSON export's numbers and aliased flags. The test runs the built program.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME program_output_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_output_test.cc
                  LIBS nlohmann_json::nlohmann_json util)
if(TARGET program_output_test)
  target_compile_definitions(program_output_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples"
    CLUSTFIT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures")
  add_dependencies(program_output_test clustfit_cli clustfit clustmsgen)
endif()
