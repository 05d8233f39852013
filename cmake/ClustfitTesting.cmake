# clustfit_add_test(NAME name LABEL unit|golden|slow SOURCES ... [LIBS ...])
# One GoogleTest binary per folder; ctest runs each test case on its own.
if(CLUSTFIT_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(clustfit_add_test)
  if(NOT CLUSTFIT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
               ENVIRONMENT "CLUSTFIT_PLUGIN_DIR=${PROJECT_BINARY_DIR}/lib;CLUSTFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
