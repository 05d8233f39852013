# Reference results of alternating logistic regressions: every case of
# tests/data/fixtures/alr/cases.json fitted by the clustfit program and compared with its
# expected numbers.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME alr_golden_test LABEL golden
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alr_golden_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET alr_golden_test)
  target_compile_definitions(alr_golden_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_ALR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures/alr")
  add_dependencies(alr_golden_test clustfit_cli clustfit clustmsgen)
endif()
