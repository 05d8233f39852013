// The main of every test binary: gives the process a scratch folder of its own before the tests
// run. ctest starts each test case as a separate process, many at once, and the tests write
// their data files under ::testing::TempDir(), which reads TEST_TMPDIR.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A death test's child process inherits its parent's folder.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/clustfit_test_XXXXXX";
  const char* scratch = mkdtemp(pattern.data());
  if (scratch != nullptr) setenv("TEST_TMPDIR", scratch, 1);
  const int status = RUN_ALL_TESTS();
  if (scratch != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return status;
}
