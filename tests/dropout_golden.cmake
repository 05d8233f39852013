# Reference results of fits weighted for dropout: every case of
# tests/data/fixtures/dropout/cases.json fitted by the clustfit program, with its weights
# exported, and the refusals of bad dropout data and options.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME dropout_golden_test LABEL golden
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dropout_golden_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET dropout_golden_test)
  target_compile_definitions(dropout_golden_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures/dropout")
  add_dependencies(dropout_golden_test clustfit_cli clustfit clustmsgen)
endif()
