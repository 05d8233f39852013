// A fit whose clusters lie in partition instances of its own process, driven through the pass
// relay by an instance that reads one partition's rows for its layout only: the reference cases
// split by subject into two partitions give the fit of the whole file to rounding (the sums are
// added in another order), and one partition holding every row gives the one-thread fit bit for
// bit (the same additions in the same order).
#include "engine/distributed/partition_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/estimation/fixture_gee_request_test_util.h"
#include "engine/linalg/packed.h"

namespace clustfit::distributed {
namespace {

using estimation::testing::FixtureCase;
using estimation::testing::GeeFit;
using estimation::testing::GeeRequest;

// An instance over a file's rows after readObservations, made ready for single passes.
class Partition {
 public:
  explicit Partition(const GeeRequest& request) : provider_(request.data) {
    if (!provider_.ok()) return;
    FitOptions options = estimation::testing::requestOptions(request, 1);
    options.dataProvider = provider_.provider();
    if (harness_.create(options) == nullptr || harness_.readObservations() != 0) return;
    ready_ = !preparePartition(harness_.state()).failed();
  }

  bool ready() const { return ready_; }
  core::FitState* state() { return harness_.state(); }

  std::vector<double> totals() {
    std::vector<double> out(static_cast<size_t>(totalsSize(state())));
    exportTotals(state(), out.data());
    return out;
  }

 private:
  estimation::testing::FixtureProvider provider_;
  estimation::testing::FitHarness harness_;
  bool ready_ = false;
};

// The driver's relay: every partition's sums one after the other, in partition order.
struct Partitions {
  std::vector<std::unique_ptr<Partition>> parts;
  std::string error;

  static int32_t relay(void* context,
                       int32_t code,
                       const double* broadcast,
                       int64_t size,
                       int64_t sumsSize,
                       double* sums,
                       int32_t* statuses) {
    auto* self = static_cast<Partitions*>(context);
    for (size_t i = 0; i < self->parts.size(); ++i) {
      std::vector<double> made;
      if (runPartitionPass(self->parts[i]->state(), code, broadcast, size, &made, &statuses[i])
              .failed() ||
          static_cast<int64_t>(made.size()) != sumsSize) {
        self->error = "pass " + std::to_string(code) + " of partition " + std::to_string(i);
        return 1;
      }
      if (!made.empty()) {
        std::memcpy(
            sums + i * static_cast<size_t>(sumsSize), made.data(), made.size() * sizeof(double));
      }
    }
    return 0;
  }
};

// The data file's rows in `count` files, the clusters dealt out in turn by first appearance.
std::vector<std::string> splitBySubject(const FixtureCase& c, int32_t count) {
  std::ifstream in(estimation::testing::fixturePath(c.data));
  std::string header;
  std::getline(in, header);
  std::vector<std::string> names;
  std::stringstream fields(header);
  for (std::string name; std::getline(fields, name, ',');) {
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    names.push_back(name);
  }
  size_t subject = 0;
  while (subject < names.size() && names[subject] != c.subject) ++subject;
  std::vector<std::string> paths;
  std::vector<std::ofstream> outs;
  const std::filesystem::path folder = ::testing::TempDir();
  for (int32_t i = 0; i < count; ++i) {
    paths.push_back((folder / (c.id + "_part" + std::to_string(i) + ".csv")).string());
    outs.emplace_back(paths.back());
    outs.back() << header << '\n';
  }
  std::map<std::string, int32_t> owner;
  for (std::string line; std::getline(in, line);) {
    std::stringstream cells(line);
    std::string cell;
    for (size_t j = 0; j <= subject; ++j) std::getline(cells, cell, ',');
    const auto [at, added] = owner.emplace(cell, static_cast<int32_t>(owner.size()) % count);
    outs[static_cast<size_t>(at->second)] << line << '\n';
  }
  return paths;
}

// The GEE estimates, both covariances, the working correlation, scale and QIC.
std::vector<double> geeValues(GeeFit& fit) {
  const CfGeeResults& gee = fit.gee();
  const int64_t packed = linalg::packed_size(gee.parameterCount);
  std::vector<double> values(gee.parameters, gee.parameters + gee.parameterCount);
  values.insert(values.end(), gee.modelCovariance, gee.modelCovariance + packed);
  values.insert(values.end(), gee.empiricalCovariance, gee.empiricalCovariance + packed);
  values.insert(values.end(),
                gee.workingCorrelation,
                gee.workingCorrelation + linalg::packed_size(gee.corrDim));
  values.insert(values.end(), {gee.scale, gee.qic, gee.qicu});
  return values;
}

// The fit of `c` over its data file split into `count` partitions.
std::vector<double> partitionedFit(const FixtureCase& c, int32_t count) {
  Partitions partitions;
  const std::vector<std::string> paths = splitBySubject(c, count);
  std::vector<std::vector<double>> totals;
  for (const std::string& path : paths) {
    GeeRequest request = estimation::testing::geeRequestFor(c);
    request.data.path = path;
    partitions.parts.push_back(std::make_unique<Partition>(request));
    EXPECT_TRUE(partitions.parts.back()->ready()) << path;
    if (!partitions.parts.back()->ready()) return {};
    totals.push_back(partitions.parts.back()->totals());
  }
  std::vector<const double*> parts;
  for (const std::vector<double>& part : totals) parts.push_back(part.data());
  GeeRequest driverRequest = estimation::testing::geeRequestFor(c);
  driverRequest.data.path = paths.front();
  GeeFit driver(driverRequest, 1, nullptr, [&](core::FitState* state) {
    ASSERT_EQ(totals.front().size(), static_cast<size_t>(totalsSize(state)));
    ASSERT_FALSE(addTotals(state, parts.data(), count).failed());
    ASSERT_FALSE(installRelay(state, count, &Partitions::relay, &partitions).failed());
  });
  EXPECT_EQ(partitions.error, "");
  EXPECT_EQ(driver.fitStatus(), 0);
  if (driver.fitStatus() != 0) return {};
  for (const std::string& path : paths) std::filesystem::remove(path);
  return geeValues(driver);
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  return estimation::testing::geeFixtureCases()[info.param].id;
}

class PartitionPass : public ::testing::TestWithParam<size_t> {};

TEST_P(PartitionPass, TwoPartitionsGiveTheWholeFit) {
  const FixtureCase& c = estimation::testing::geeFixtureCases()[GetParam()];
  GeeFit whole(estimation::testing::geeRequestFor(c), 1);
  ASSERT_EQ(whole.fitStatus(), 0);
  const std::vector<double> want = geeValues(whole);
  const std::vector<double> got = partitionedFit(c, 2);
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < want.size(); ++j) {
    EXPECT_NEAR(got[j], want[j], 1e-10 * std::abs(want[j]) + 1e-13) << "value " << j;
  }
}

TEST_P(PartitionPass, OnePartitionGivesTheSameBits) {
  const FixtureCase& c = estimation::testing::geeFixtureCases()[GetParam()];
  GeeFit whole(estimation::testing::geeRequestFor(c), 1);
  ASSERT_EQ(whole.fitStatus(), 0);
  const std::vector<double> want = geeValues(whole);
  const std::vector<double> got = partitionedFit(c, 1);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         PartitionPass,
                         ::testing::Range<size_t>(0, estimation::testing::geeFixtureCases().size()),
                         caseName);

}  // namespace
}  // namespace clustfit::distributed
