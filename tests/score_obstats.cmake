# Score tests and per-observation statistics through the clustfit program: constructed data
# whose statistics the test forms from their definitions, a refit that fails, and the --obstats
# file. The test runs the built program, whose path it is given at compile time.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME score_obstats_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/score_obstats_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET score_obstats_test)
  target_compile_definitions(score_obstats_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>")
  add_dependencies(score_obstats_test clustfit_cli clustfit clustmsgen)
endif()
