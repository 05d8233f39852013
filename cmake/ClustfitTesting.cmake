# clustfit_add_test(NAME name LABEL unit|golden SOURCES ... [LIBS ...])
# One GoogleTest binary per folder; ctest runs each test case on its own.
# Makes nothing when CLUSTFIT_BUILD_TESTS is OFF, so later uses of the binary go under
# if(TARGET name).
if(CLUSTFIT_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # What `ctest -L unit` runs and nothing else: the unit-labelled test binaries and the plug-ins
  # they load. The sanitizer build makes only this.
  add_custom_target(unit_tests)
  add_dependencies(unit_tests clustfit clustmsgen)
endif()

function(clustfit_add_test)
  if(NOT CLUSTFIT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cc)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest Threads::Threads)
  if(CMAKE_BUILD_TYPE STREQUAL "Asan")
    # The test sources compile in about half the time unoptimized and run little of their own;
    # the code under test keeps the build type's optimization.
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  if(T_LABEL STREQUAL "unit")
    add_dependencies(unit_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
               ENVIRONMENT "CLUSTFIT_PLUGIN_DIR=${PROJECT_BINARY_DIR}/lib;CLUSTFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# clustfit_engine_folder(DIR dir)
# Object library clustfit_<dir> from the folder's .cc files (tests and benchmarks excluded).
# The folder's *_test.cc files become the test binary <dir>_test, made by engine/CMakeLists.txt
# once every folder is known: it links all engine objects, the host kernel, BLAS and GoogleTest.
# Extra libraries for a folder's tests: set CLUSTFIT_TEST_EXTRA_LIBS before the call.
function(clustfit_engine_folder)
  cmake_parse_arguments(F "" "DIR" "TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(benches)
    list(REMOVE_ITEM sources ${benches})
  endif()
  if(sources)
    add_library(clustfit_${F_DIR} OBJECT ${sources})
  endif()
  set_property(GLOBAL APPEND PROPERTY CLUSTFIT_ENGINE_TEST_DIRS ${F_DIR})
  set_property(GLOBAL PROPERTY CLUSTFIT_TESTS_${F_DIR} "${tests}")
  set_property(GLOBAL PROPERTY CLUSTFIT_TEST_EXTRA_${F_DIR} "${CLUSTFIT_TEST_EXTRA_LIBS}")
endfunction()
