# The program's handling of awkward input end to end: computed terms, cells that are not plain
# numbers, rows left out, cluster counts, fits that cannot be trusted and the program's own
# lines beside engine messages, each over a small data file, in text, JSON and CSV output.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME cli_input_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_input_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET cli_input_test)
  target_compile_definitions(cli_input_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_FIXTURE_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures")
  add_dependencies(cli_input_test clustfit_cli)
endif()
