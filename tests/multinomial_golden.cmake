# Reference results of multinomial responses: every case of
# tests/data/fixtures/multinomial/cases.json fitted by the clustfit program and compared with
# the case's expected numbers.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME multinomial_golden_test LABEL golden
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/multinomial_golden_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET multinomial_golden_test)
  target_compile_definitions(multinomial_golden_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_MULTINOMIAL_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures/multinomial")
  add_dependencies(multinomial_golden_test clustfit_cli clustfit clustmsgen)
endif()
