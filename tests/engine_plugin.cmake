# The engine plug-in loaded by name, as the program uses it, and its message codes checked
# against the catalogue plug-in.
clustfit_add_test(NAME engine_plugin_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_plugin_test.cc
                          ${CMAKE_CURRENT_SOURCE_DIR}/message_codes_test.cc
                  LIBS cfkernel)
if(TARGET engine_plugin_test)
  add_dependencies(engine_plugin_test clustfit clustmsgen)
  # The version the engine must report, from the project() call.
  target_compile_definitions(engine_plugin_test PRIVATE
    CLUSTFIT_PROJECT_VERSION="${PROJECT_VERSION}")
endif()
