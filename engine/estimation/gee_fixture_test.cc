// The whole GEE fit in-process against the fixtures' reference fits: every case with a subject
// (all families; exchangeable, unstructured, AR(1), m-dependent, fixed, independence; weights,
// frequencies, offsets, events/trials, positions with gaps) to convergence 1e-10, with the host's
// references and tables; 1, 2 and 4 workers agreeing; and without a subject the model-based
// standard errors of the Pearson dispersion with no empirical table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/estimation/fixture_gee_request_test_util.h"
#include "hostkernel/host_options.h"

namespace clustfit::estimation {
namespace {

using testing::FixtureCase;
using testing::GeeFit;
using testing::GeeRequest;

// Tolerances of the fixtures: estimates 1e-6 x max(|expected|, its empirical standard error);
// standard errors, scale, QIC and QICu 1e-5 relative; working correlation 1e-6 absolute.
constexpr double kEstimateTolerance = 1e-6;
constexpr double kRelativeTolerance = 1e-5;
constexpr double kCorrelationTolerance = 1e-6;

GeeRequest requestFor(const FixtureCase& c) { return testing::geeRequestFor(c); }

// The allowance scales with the expected value: 0.2 allows a difference of 2e-6, and an expected 0
// allows none. A NaN on either side fails, since the comparison is then false.
void expectRelative(double actual, double expected, const char* what) {
  EXPECT_LE(std::fabs(actual - expected), kRelativeTolerance * std::fabs(expected))
      << what << ": actual " << actual << " expected " << expected;
}

// The parameter is an index into geeFixtureCases(), not the case itself; caseName turns the same
// index into a readable test name.
class GeeFixture : public ::testing::TestWithParam<size_t> {};

TEST_P(GeeFixture, MatchesReferenceFit) {
  const FixtureCase& c = testing::geeFixtureCases()[GetParam()];
  const testing::ExpectedGee& want = *c.gee;
  GeeFit fit(requestFor(c), /*threads=*/2);
  ASSERT_EQ(fit.readStatus(), 0) << fit.providerError();
  ASSERT_EQ(fit.fitStatus(), 0);
  const CfGeeResults& gee = fit.gee();
  // The assertions from here on stop the test before it reads results that were not formed; plain
  // expectations would let it go on into those arrays.
  ASSERT_EQ(gee.formed, 1);
  EXPECT_EQ(gee.converged, 1);
  ASSERT_EQ(gee.empirical, 1);
  // The fit stores only the active parameters, while the reference lists every design column.
  // byColumn lines them up: with activeParameters "101", the second compact value lands in column
  // 2 and column 1 gets 0.
  const std::vector<double> estimates = fit.byColumn(gee.parameters);
  const std::vector<double> empirical = fit.byColumn(gee.empiricalStandardErrors);
  const std::vector<double> model = fit.byColumn(gee.modelStandardErrors);
  ASSERT_EQ(estimates.size(), want.parameters.size());
  for (size_t j = 0; j < want.parameters.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "column " << j);
    const testing::GeeExpectedParameter& expected = want.parameters[j];
    EXPECT_EQ(fit.view()->activeParameters[j], expected.aliased ? '0' : '1');
    // Taking the larger of estimate and standard error keeps the test fair for estimates near
    // zero: an estimate of 0.001 with a standard error of 0.5 may differ by 5e-7 rather than 1e-9.
    const double scale = std::fmax(std::fabs(expected.estimate), expected.seEmpirical);
    EXPECT_LE(std::fabs(estimates[j] - expected.estimate), kEstimateTolerance * scale)
        << "estimate " << estimates[j] << " expected " << expected.estimate;
    // An aliased column has 0 here from byColumn, so its reference errors must be exactly 0 too.
    expectRelative(empirical[j], expected.seEmpirical, "empirical standard error");
    expectRelative(model[j], expected.seModel, "model-based standard error");
  }
  expectRelative(gee.scale, want.scale, "scale");
  expectRelative(gee.qic, want.qic, "QIC");
  expectRelative(gee.qicu, want.qicu, "QICu");
  // The dimension must agree before the loops, because it sets the row length used to index the
  // reference matrix.
  ASSERT_EQ(gee.corrDim, want.dimension);
  for (int32_t j = 0; j < want.dimension; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      // The reference is a full matrix stored by rows, while the fit's is packed, so only the
      // lower triangle is compared. For dimension 3, R(2, 1) is reference element 2 x 3 + 1 = 7.
      EXPECT_NEAR(fit.correlation(j, k),
                  want.workingCorrelation[j * want.dimension + k],
                  kCorrelationTolerance)
          << "R(" << j << ", " << k << ")";
    }
  }
  const FitOptions* options = fit.state()->options;
  EXPECT_EQ(options->clusterTotal, want.clusters);
  EXPECT_EQ(options->largestCluster, want.maxClusterSize);
  EXPECT_EQ(options->smallestCluster, want.minClusterSize);

  // The host's references and tables.
  EngineInstance* instance = fit.state()->instance;
  // Gives the pointer that the query writes into value, or null when the query returns a nonzero
  // code.
  auto item = [&](uint32_t code) -> const void* {
    const void* value = nullptr;
    uint64_t size = sizeof value;
    return instance->entryPoints->queryResult(instance, code, &value, &size) == 0 ? value : nullptr;
  };
  // These compare addresses, not numbers: the host must be handed the very arrays that the
  // estimates view points to, and both codes of a covariance must give the same one.
  EXPECT_EQ(item(CLUSTFIT_RESULT_WORKING_CORRELATION), gee.workingCorrelation);
  EXPECT_EQ(item(CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE), gee.empiricalCovariance);
  EXPECT_EQ(item(CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE_2), gee.empiricalCovariance);
  EXPECT_EQ(item(CLUSTFIT_RESULT_MODEL_COVARIANCE), gee.modelCovariance);
  EXPECT_EQ(item(CLUSTFIT_RESULT_MODEL_COVARIANCE_2), gee.modelCovariance);
  EXPECT_NE(item(CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES), nullptr);
  EXPECT_NE(item(CLUSTFIT_RESULT_MODEL_ESTIMATES), nullptr);
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  return testing::geeFixtureCases()[info.param].id;
}

// Everything the GEE fit leaves for the host, in one vector.
std::vector<double> geeValues(GeeFit& fit) {
  const CfGeeResults& gee = fit.gee();
  const int32_t p = gee.parameterCount;
  // The covariances are packed triangles, so with p = 2 and a correlation of dimension 3 the
  // vector holds 2 + 2 + 2 + 3 + 3 + 6 + 5 = 23 values. The empirical arrays are read without a
  // test, so the fit must have formed them.
  const int64_t packed = linalg::packed_size(p);
  std::vector<double> values(gee.parameters, gee.parameters + p);
  values.insert(values.end(), gee.modelStandardErrors, gee.modelStandardErrors + p);
  values.insert(values.end(), gee.empiricalStandardErrors, gee.empiricalStandardErrors + p);
  values.insert(values.end(), gee.modelCovariance, gee.modelCovariance + packed);
  values.insert(values.end(), gee.empiricalCovariance, gee.empiricalCovariance + packed);
  values.insert(values.end(),
                gee.workingCorrelation,
                gee.workingCorrelation + linalg::packed_size(gee.corrDim));
  values.insert(values.end(), {gee.scale, gee.qic, gee.qicu, gee.quasiLikelihood, gee.traceHIV});
  return values;
}

class GeeThreads : public ::testing::TestWithParam<size_t> {
 protected:
  // The override makes the host report 4 processors, so that the four-worker case does not depend
  // on the machine. It has to be in place before a GeeFit is built.
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }
};

// Different partitions and orders of addition: 1, 2 and 4 workers agree to 1e-10, and a fixed
// number of workers gives the same bits run after run.
TEST_P(GeeThreads, WorkerCountsAgree) {
  const FixtureCase& c = testing::geeFixtureCases()[GetParam()];
  GeeFit one(requestFor(c), 1);
  ASSERT_EQ(one.fitStatus(), 0);
  const std::vector<double> reference = geeValues(one);
  for (int32_t threads : {1, 2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    GeeFit first(requestFor(c), threads);
    GeeFit second(requestFor(c), threads);
    // Without this check, a fit that ran with fewer workers than requested would pass while
    // testing nothing new.
    ASSERT_EQ(first.state()->firstView.threadCount, threads);
    ASSERT_EQ(first.fitStatus(), 0);
    ASSERT_EQ(second.fitStatus(), 0);
    const std::vector<double> a = geeValues(first);
    const std::vector<double> b = geeValues(second);
    ASSERT_EQ(a.size(), reference.size());
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and it accepts a NaN that has
    // the same bits in both runs.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    for (size_t j = 0; j < a.size(); ++j) {
      // The limit is absolute up to a reference size of 1 and relative above it: a reference of
      // 250 allows 2.5e-8.
      EXPECT_LE(std::fabs(a[j] - reference[j]), 1e-10 * std::fmax(std::fabs(reference[j]), 1.0))
          << "value " << j;
    }
  }
}

// The range follows the length of the case list, so a case added there runs in both suites.
// GoogleTest needs the ids to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases,
                         GeeThreads,
                         ::testing::Range<size_t>(0, testing::geeFixtureCases().size()),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Cases,
                         GeeFixture,
                         ::testing::Range<size_t>(0, testing::geeFixtureCases().size()),
                         caseName);

// Without a subject every observation is a cluster of its own under independence: the
// estimates stay the maximum-likelihood ones, the model-based standard errors come from
// phi H^-1 with phi = Pearson chi-square / (N - p), and no empirical covariance is formed.
class GlmPearsonFixture : public ::testing::TestWithParam<size_t> {};

TEST_P(GlmPearsonFixture, ModelBasedErrorsUseThePearsonDispersion) {
  const FixtureCase& c = testing::pearsonGlmCases()[GetParam()];
  const testing::ExpectedPearsonGlm& g = *c.pearsonGlm;
  // The request is built by hand so that subject stays empty, which makes requestOptions set
  // repeated to 0. The working correlation keeps its independence default.
  GeeRequest r;
  r.data.path = testing::fixturePath(c.data);
  r.data.response = c.response;
  r.data.classVariables = c.classVariables;
  r.data.effects = c.effects;
  r.data.intercept = c.intercept;
  r.data.distribution = testing::distributionCodeOf(c.distribution);
  r.data.classResponse = r.data.distribution == 2;
  r.data.eventLevel = c.eventLevel;
  r.data.weight = c.weight;
  r.distribution = r.data.distribution;
  r.link = testing::linkCodeOf(c.link);
  GeeFit fit(r, /*threads=*/2);
  ASSERT_EQ(fit.readStatus(), 0) << fit.providerError();
  ASSERT_EQ(fit.fitStatus(), 0);
  const CfGeeResults& gee = fit.gee();
  ASSERT_EQ(gee.formed, 1);
  // With one row per cluster there are no pairs to correlate, so the working correlation is 1 x 1.
  EXPECT_EQ(gee.corrDim, 1);
  EXPECT_EQ(gee.empirical, 0);
  EXPECT_EQ(gee.empiricalCovariance, nullptr);
  EXPECT_TRUE(isMissing(gee.qic));
  EXPECT_TRUE(isMissing(gee.qicu));
  expectRelative(gee.scale, g.phi, "Pearson dispersion");
  const std::vector<double> estimates = fit.byColumn(gee.parameters);
  const std::vector<double> model = fit.byColumn(gee.modelStandardErrors);
  ASSERT_EQ(estimates.size(), g.parameters.size());
  for (size_t j = 0; j < g.parameters.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "column " << j);
    // The reference holds a pair for each design column: the estimate, then its model-based
    // standard error.
    const auto [estimate, error] = g.parameters[j];
    EXPECT_LE(std::fabs(estimates[j] - estimate),
              kEstimateTolerance * std::fmax(std::fabs(estimate), error));
    expectRelative(model[j], error, "model-based standard error");
  }
  // The model-based table exists; the empirical one has no value.
  void* handle = nullptr;
  uint64_t size = sizeof handle;
  EngineInstance* instance = fit.state()->instance;
  // The missing table must be reported with its own return code, so the code itself is checked
  // rather than a null handle.
  EXPECT_EQ(instance->entryPoints->queryResult(
                instance, CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES, &handle, &size),
            CLUSTFIT_HOST_NO_VALUE);
  EXPECT_EQ(instance->entryPoints->queryResult(
                instance, CLUSTFIT_RESULT_MODEL_COVARIANCE, &handle, &size),
            0);
  // As in the GEE cases, the host gets the fit's own array, so the addresses must match.
  EXPECT_EQ(handle, gee.modelCovariance);
}

std::string glmName(const ::testing::TestParamInfo<size_t>& info) {
  return testing::pearsonGlmCases()[info.param].id;
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         GlmPearsonFixture,
                         ::testing::Range<size_t>(0, testing::pearsonGlmCases().size()),
                         glmName);

}  // namespace
}  // namespace clustfit::estimation
