# --logor through the whole program: the requests it refuses (exit 2, naming the option and the
# value), the fits the engine cannot finish (exit 1 with its message) and the log odds ratio
# table of the pair designs, over small data files.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME cli_logor_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_logor_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET cli_logor_test)
  target_compile_definitions(cli_logor_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>")
  add_dependencies(cli_logor_test clustfit_cli clustfit clustmsgen)
endif()
