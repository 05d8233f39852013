// Host options: the two options the engine reads, lookup by UTF-16 name and length, the
// override hook, and lowering the processor count.
#include "hostkernel/host_options.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

#include "hostkernel/kernel_object.h"

namespace clustfit::kernel {
namespace {

int64_t readOption(const char16_t* name, int64_t length, int32_t* status) {
  int64_t value = -7;
  *status = kernelObject()->getHostOption(name, length, 3, &value, sizeof value);
  return value;
}

// The processors this process may run on, counted independently of the kernel.
int64_t affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

class HostOptions : public ::testing::Test {
 protected:
  void TearDown() override { clearHostOptionOverrides(); }
};

TEST_F(HostOptions, KernelOptions) {
  int32_t status = 0;
  EXPECT_EQ(readOption(u"host.cpucount", 13, &status), affinityCount());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readOption(u"QVNLS.KRN_SESSION_CEI", 21, &status), 20);
  EXPECT_EQ(status, 0);
  // The length decides what is compared, not the terminator.
  EXPECT_EQ(readOption(u"host.cpucountXYZ", 13, &status), affinityCount());
  EXPECT_EQ(status, 0);
  readOption(u"host.cpucount", 12, &status);
  EXPECT_EQ(status, CLUSTFIT_HOST_NOT_FOUND);
  readOption(u"host.nothing", 12, &status);
  EXPECT_EQ(status, CLUSTFIT_HOST_NOT_FOUND);
}

TEST_F(HostOptions, InvalidRequests) {
  const KernelObject* kernel = kernelObject();
  int64_t value = 0;
  EXPECT_EQ(kernel->getHostOption(u"host.cpucount", 13, 3, &value, 4), CLUSTFIT_HOST_BUFFER_SMALL);
  EXPECT_EQ(kernel->getHostOption(u"host.cpucount", 13, 1, &value, 8), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(kernel->getHostOption(u"host.cpucount", 13, 3, nullptr, 8), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(kernel->getHostOption(nullptr, 13, 3, &value, 8), CLUSTFIT_HOST_INVALID);
}

TEST_F(HostOptions, OverridesHideOrReplace) {
  int32_t status = 0;
  overrideHostOption(u"host.cpucount", std::nullopt);
  readOption(u"host.cpucount", 13, &status);
  EXPECT_EQ(status, CLUSTFIT_HOST_NOT_FOUND);
  overrideHostOption(u"host.cpucount", 4);
  EXPECT_EQ(readOption(u"host.cpucount", 13, &status), 4);
  EXPECT_EQ(status, 0);
  overrideHostOption(u"test.extra", 11);
  EXPECT_EQ(readOption(u"test.extra", 0, &status), 11);
  clearHostOptionOverrides();
  EXPECT_EQ(readOption(u"host.cpucount", 13, &status), affinityCount());
  readOption(u"test.extra", 0, &status);
  EXPECT_EQ(status, CLUSTFIT_HOST_NOT_FOUND);
}

// The limit is process-wide, so it is exercised in a child process.
TEST(HostOptionsDeathTest, CpuCountOnlyGoesDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limitHostCpuCount(1);
        limitHostCpuCount(64);
        limitHostCpuCount(0);
        int32_t status = 0;
        const int64_t value = readOption(u"host.cpucount", 13, &status);
        std::exit(status == 0 && value == 1 && hostCpuCount() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "");
}

}  // namespace
}  // namespace clustfit::kernel
