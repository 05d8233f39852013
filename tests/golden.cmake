# Reference-result tests: every case of tests/data/fixtures/cases.json fitted by the clustfit
# program and compared with the case's expected numbers. The test runs the built program from
# the fixtures folder, whose path it is given at compile time.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME golden_test LABEL golden
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/golden_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET golden_test)
  target_compile_definitions(golden_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures")
  add_dependencies(golden_test clustfit_cli clustfit clustmsgen)
endif()
