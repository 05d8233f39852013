# The clustfit program run end to end on the example data sets: request checking and the fit
# command's output. The test runs the built program, whose path it is given at compile time.
# A stand-in engine that faults on the calling thread sits in a folder of its own (with the
# message catalogue beside it), for the test of the program's fault handling.
find_package(nlohmann_json REQUIRED)
clustfit_add_test(NAME cli_fit_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_fit_test.cc
                  LIBS nlohmann_json::nlohmann_json)
if(TARGET cli_fit_test)
  set(fault_engine_dir ${PROJECT_BINARY_DIR}/fault_engine)
  add_library(cli_fit_fault_engine MODULE ${CMAKE_CURRENT_SOURCE_DIR}/cli_fit_fault_engine.cc)
  set_target_properties(cli_fit_fault_engine PROPERTIES
    OUTPUT_NAME clustfit
    LIBRARY_OUTPUT_DIRECTORY ${fault_engine_dir})
  add_dependencies(cli_fit_fault_engine clustmsgen)
  add_custom_command(TARGET cli_fit_fault_engine POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:clustmsgen> ${fault_engine_dir}/)
  target_compile_definitions(cli_fit_test PRIVATE
    CLUSTFIT_CLI_PATH="$<TARGET_FILE:clustfit_cli>"
    CLUSTFIT_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples"
    CLUSTFIT_FAULT_ENGINE_DIR="${fault_engine_dir}")
  add_dependencies(cli_fit_test clustfit_cli cli_fit_fault_engine)
endif()
