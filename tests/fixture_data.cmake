# The shared test data provider of the engine's tests (support/fixture_provider.h) reads CSV
# files with the front end's reader, class levels and design builder (the cfdata library the
# program links too); the reference cases come from tests/data/fixtures/cases.json beside the
# shared fixture data, whose folder the tests are given at compile time. The engine folders'
# test binaries link these by name.
add_library(clustfit_fixture_data INTERFACE)
target_link_libraries(clustfit_fixture_data INTERFACE cfdata)
find_package(nlohmann_json REQUIRED)
add_library(clustfit_fixture_cases INTERFACE)
target_link_libraries(clustfit_fixture_cases INTERFACE nlohmann_json::nlohmann_json)
target_compile_definitions(clustfit_fixture_cases INTERFACE
  CLUSTFIT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/fixtures")
