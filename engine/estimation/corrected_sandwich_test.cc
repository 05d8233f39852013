// The small-sample corrected sandwiches in-process: 1, 2 and 4 workers agree (and a fixed count
// gives the same bits), a cluster with frequency f counts as f copies of itself, QIC keeps the
// usual sandwich, and a cluster whose leverage reaches 1 makes the whole fit fall back to the
// usual sandwich with that cluster's subject recorded. The reference values of both corrections
// are checked through the program by the golden test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/estimation/fixture_gee_request_test_util.h"
#include "hostkernel/host_options.h"

namespace clustfit::estimation {
namespace {

namespace fs = std::filesystem;
using testing::FixtureCase;
using testing::GeeFit;
using testing::GeeRequest;

constexpr double kThreadAgreement = 1e-10;
// Expanding the frequencies changes only the order of the additions.
constexpr double kReplicaAgreement = 1e-10;

const int32_t kCorrections[] = {CLUSTFIT_SANDWICH_MANCL_DEROUEN,
                                CLUSTFIT_SANDWICH_KAUERMANN_CARROLL};

// The reference cases the small-sample fixtures correct, by the ids both files share.
std::vector<const FixtureCase*> smallSampleCases() {
  std::ifstream file(testing::fixturePath("smallsample/cases.json"), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<const FixtureCase*> out;
  for (const nlohmann::json& c : nlohmann::json::parse(text.str())) {
    for (const FixtureCase& reference : testing::fixtureCases()) {
      if (reference.id == c.at("id").get<std::string>()) out.push_back(&reference);
    }
  }
  return out;
}

const std::vector<const FixtureCase*>& cases() {
  static const std::vector<const FixtureCase*> list = smallSampleCases();
  return list;
}

GeeRequest correctedRequest(const FixtureCase& c, int32_t sandwich) {
  GeeRequest r = testing::geeRequestFor(c);
  r.sandwich = sandwich;
  return r;
}

// The empirical standard errors and covariance and QIC of a fit.
std::vector<double> empiricalValues(GeeFit& fit) {
  const CfGeeResults& gee = fit.gee();
  const int32_t p = gee.parameterCount;
  std::vector<double> values(gee.empiricalStandardErrors, gee.empiricalStandardErrors + p);
  values.insert(
      values.end(), gee.empiricalCovariance, gee.empiricalCovariance + linalg::packed_size(p));
  values.push_back(gee.qic);
  return values;
}

void expectClose(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t j = 0; j < a.size(); ++j) {
    EXPECT_LE(std::fabs(a[j] - b[j]), tolerance * std::fmax(std::fabs(b[j]), 1.0)) << "value " << j;
  }
}

class CorrectedSandwichThreads : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }
};

TEST_P(CorrectedSandwichThreads, WorkerCountsAgreeAndQicKeepsTheUsualSandwich) {
  const FixtureCase& c = *cases()[GetParam()];
  GeeFit robust(correctedRequest(c, CLUSTFIT_SANDWICH_ROBUST), 1);
  ASSERT_EQ(robust.fitStatus(), 0);
  for (const int32_t sandwich : kCorrections) {
    SCOPED_TRACE(::testing::Message() << "sandwich " << sandwich);
    GeeFit one(correctedRequest(c, sandwich), 1);
    ASSERT_EQ(one.fitStatus(), 0);
    ASSERT_EQ(one.gee().sandwich, sandwich);
    EXPECT_EQ(one.gee().uncorrectableClusters, 0);
    // QIC's penalty and the model-based covariance stay what the usual fit gives.
    const std::vector<double> reference = empiricalValues(one);
    EXPECT_EQ(one.gee().qic, robust.gee().qic);
    for (int32_t j = 0; j < one.gee().parameterCount; ++j) {
      EXPECT_EQ(one.gee().modelStandardErrors[j], robust.gee().modelStandardErrors[j]);
    }
    for (const int32_t threads : {1, 2, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      GeeFit first(correctedRequest(c, sandwich), threads);
      GeeFit second(correctedRequest(c, sandwich), threads);
      ASSERT_EQ(first.state()->firstView.threadCount, threads);
      ASSERT_EQ(first.fitStatus(), 0);
      ASSERT_EQ(second.fitStatus(), 0);
      const std::vector<double> a = empiricalValues(first);
      const std::vector<double> b = empiricalValues(second);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
      expectClose(a, reference, kThreadAgreement);
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  return cases()[info.param]->id;
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         CorrectedSandwichThreads,
                         ::testing::Range<size_t>(0, cases().size()),
                         caseName);

// A scratch CSV file of this test.
fs::path scratchFile(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / "clustfit_corrected_sandwich";
  fs::create_directories(dir);
  return dir / name;
}

// The frequency case with every cluster written out f times under subjects of their own.
std::string expandFrequencies(const FixtureCase& c) {
  std::ifstream in(testing::fixturePath(c.data), std::ios::binary);
  std::string header;
  std::getline(in, header);
  // Columns "id","grp","time","y","count","f": the subject first, the frequency last.
  std::map<std::string, std::vector<std::string>> rows;
  std::vector<std::string> order;
  std::map<std::string, int32_t> frequency;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::string id = line.substr(0, line.find(','));
    if (rows.find(id) == rows.end()) order.push_back(id);
    rows[id].push_back(line.substr(line.find(',')));
    frequency[id] = std::stoi(line.substr(line.rfind(',') + 1));
  }
  const fs::path path = scratchFile("expanded_" + c.id + ".csv");
  std::ofstream out(path, std::ios::binary);
  out << header << '\n';
  for (const std::string& id : order) {
    for (int32_t copy = 0; copy < frequency[id]; ++copy) {
      for (const std::string& rest : rows[id]) out << id << "r" << copy << rest << '\n';
    }
  }
  return path.string();
}

TEST(CorrectedSandwich, FrequenciesCountAsReplicatedClusters) {
  const FixtureCase* weighted = nullptr;
  for (const FixtureCase* c : cases()) {
    if (!c->frequency.empty()) weighted = c;
  }
  ASSERT_NE(weighted, nullptr) << "no small-sample case with a frequency variable";
  for (const int32_t sandwich : kCorrections) {
    SCOPED_TRACE(::testing::Message() << "sandwich " << sandwich);
    GeeFit withFrequencies(correctedRequest(*weighted, sandwich), 2);
    GeeRequest replicated = correctedRequest(*weighted, sandwich);
    replicated.data.path = expandFrequencies(*weighted);
    replicated.data.frequency.clear();
    GeeFit expanded(replicated, 2);
    ASSERT_EQ(withFrequencies.fitStatus(), 0);
    ASSERT_EQ(expanded.fitStatus(), 0) << expanded.providerError();
    ASSERT_EQ(withFrequencies.gee().sandwich, sandwich);
    ASSERT_EQ(expanded.gee().sandwich, sandwich);
    const int32_t p = withFrequencies.gee().parameterCount;
    const double* a = withFrequencies.gee().empiricalStandardErrors;
    const std::vector<double> got(a, a + p);
    const double* b = expanded.gee().empiricalStandardErrors;
    expectClose(got, std::vector<double>(b, b + p), kReplicaAgreement);
  }
}

// Six clusters of three rows; `solo` is 1 on the rows of subject 40 only, so that cluster
// alone determines its coefficient and its leverage has the eigenvalue 1.
std::string writeSoloClusterData() {
  const fs::path path = scratchFile("solo_cluster.csv");
  std::ofstream out(path, std::ios::binary);
  out << "id,x,solo,y\n";
  const double xs[] = {0.3, -1.2, 0.8};
  for (int32_t cluster = 1; cluster <= 6; ++cluster) {
    for (int32_t row = 0; row < 3; ++row) {
      const double x = xs[row] + 0.25 * cluster;
      const double y = 1.0 + 0.5 * x + 0.37 * ((cluster * 7 + row * 3) % 5) - 0.6;
      out << cluster * 10 << ',' << x << ',' << (cluster == 4 ? 1 : 0) << ',' << y << '\n';
    }
  }
  return path.string();
}

TEST(CorrectedSandwich, LeverageOfOneFallsBackToTheUsualSandwich) {
  GeeRequest request;
  request.data.path = writeSoloClusterData();
  request.data.response = "y";
  request.data.effects = {"x", "solo"};
  request.data.subject = "id";
  request.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  GeeFit robust(request, 2);
  ASSERT_EQ(robust.fitStatus(), 0) << robust.providerError();
  for (const int32_t sandwich : kCorrections) {
    SCOPED_TRACE(::testing::Message() << "sandwich " << sandwich);
    request.sandwich = sandwich;
    GeeFit fit(request, 2);
    ASSERT_EQ(fit.fitStatus(), 0);
    const CfGeeResults& gee = fit.gee();
    EXPECT_EQ(gee.sandwich, CLUSTFIT_SANDWICH_ROBUST);
    EXPECT_EQ(gee.uncorrectableClusters, 1);
    EXPECT_EQ(gee.uncorrectableSubject, 3);  // the fourth subject level: id 40
    const int32_t p = gee.parameterCount;
    ASSERT_EQ(p, robust.gee().parameterCount);
    EXPECT_EQ(std::memcmp(gee.empiricalStandardErrors,
                          robust.gee().empiricalStandardErrors,
                          sizeof(double) * static_cast<size_t>(p)),
              0);
    EXPECT_EQ(std::memcmp(gee.empiricalCovariance,
                          robust.gee().empiricalCovariance,
                          sizeof(double) * static_cast<size_t>(linalg::packed_size(p))),
              0);
  }
}

}  // namespace
}  // namespace clustfit::estimation
