// Edge cases of the GEE iteration, the working-correlation estimators and the final covariance
// on small constructed data sets. Expected numbers come from the formulas themselves, computed
// independently with numpy (ordinary least squares, the moment estimators written out per
// position pair, generalized least squares for the one update of a linear model, numpy's
// eigenvalues for the ridge), or from arithmetic written out in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/estimation/final_covariance.h"
#include "engine/estimation/gee_fit_test_util.h"
#include "engine/estimation/gee_iteration.h"
#include "engine/host/kernel_access.h"
#include "engine/host/message_codes.h"
#include "hostkernel/kernel_object.h"

namespace clustfit::estimation {
namespace {

using testing::GeeFit;
using testing::GeeRequest;

// Records every reported message with its first argument; forwards to the real journal.
class MessageRecorder {
 public:
  struct Message {
    int32_t severity;
    int64_t code;
    double value;  // the first argument (an integer argument widened), NaN without one
  };

  MessageRecorder() {
    copy_ = *kernel::kernelObject();
    copy_.journalReport = &record;
    messages().clear();
  }
  ~MessageRecorder() { host::setHostKernel(kernel::kernelObject()); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  // The kernel to install: the real one with journalReport recorded.
  const KernelObject* kernel() const { return &copy_; }

  static std::vector<Message>& messages() {
    static std::vector<Message> list;
    return list;
  }
  static std::vector<Message> withCode(int64_t code) {
    std::vector<Message> out;
    for (const Message& m : messages()) {
      if (m.code == code) out.push_back(m);
    }
    return out;
  }

 private:
  static int32_t record(CfJournal* journal,
                        int32_t severity,
                        int64_t code,
                        const CfMessageArg* args,
                        int32_t argCount) {
    double value = std::nan("");
    if (argCount > 0) {
      value = args[0].kind == 'd' ? args[0].real : static_cast<double>(args[0].integer);
    }
    messages().push_back({severity, code, value});
    return kernel::kernelObject()->journalReport(journal, severity, code, args, argCount);
  }

  KernelObject copy_{};
};

std::string writeData(const std::string& name, const std::string& contents) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << contents;
  return path;
}

// A normal model with the identity link over a CSV written for the test.
GeeRequest normalRequest(const std::string& name,
                         const std::string& csv,
                         std::vector<std::string> effects,
                         int32_t corrType) {
  GeeRequest r;
  r.data.path = writeData(name, csv);
  r.data.response = "y";
  r.data.effects = std::move(effects);
  r.data.subject = "id";
  r.distribution = 0;
  r.link = 1;
  r.corrType = corrType;
  return r;
}

// Six clusters of sizes 3, 3, 2, 3, 1, 3 for y ~ x.
const char* kLinearData =
    "id,x,y\n1,0.5,1.2\n1,1.5,2.9\n1,2.0,3.1\n2,-1.0,-0.7\n2,0.3,1.4\n2,1.1,1.0\n"
    "3,0.8,2.6\n3,-0.4,0.1\n4,2.2,4.0\n4,1.7,3.9\n4,0.1,0.2\n5,-0.6,-0.9\n"
    "6,1.3,2.0\n6,0.9,2.4\n6,-0.2,0.9\n";

// Intercept-only data at positions 0 to 2 whose responses sum to 0 (so the residuals of the
// initial model are the responses). Positions 0 and 2 meet in cluster 1 only.
const char* kPositionData =
    "id,t,y\n1,0,0.3\n1,2,0.5\n2,0,-0.4\n2,1,0.2\n3,1,-0.6\n3,2,0.1\n4,0,0.1\n4,1,-0.2\n"
    "5,1,-0.5\n5,2,-0.3\n6,1,0.8\n";

GeeRequest positionRequest(int32_t corrType, int32_t corrParam) {
  GeeRequest r = normalRequest("positions.csv", kPositionData, {}, corrType);
  r.data.classVariables = {"t"};
  r.data.within = "t";
  r.corrParam = corrParam;
  r.maxIterations = 1;
  return r;
}

TEST(GeeConvergence, RelativeChangeAboveTheFloorAbsoluteBelow) {
  struct Case {
    double beta;
    double delta;
    bool converged;
  };
  // c = 0.01: 0.005 is below 0.0078125 and is tested on |delta|; 0.5 on |delta / beta|.
  const Case cases[] = {{0.005, 0.004, true},
                        {0.005, 0.011, false},
                        {0.5, 0.004, true},
                        {0.5, 0.006, false},
                        {-0.5, 0.0049, true},
                        {0.0078125, 0.00007, true},
                        {0.0078125, 0.00008, false},
                        {0.0078124, 0.0099, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.beta << " " << c.delta);
    EXPECT_EQ(parameterConverged(c.beta, c.delta, 0.01), c.converged);
  }
}

// Independence: no correlation pass runs, so its scale estimate is never formed.
TEST(GeeEdgeCases, IndependenceRunsNoCorrelationTask) {
  GeeFit fit(normalRequest("linear.csv", kLinearData, {"x"}, CLUSTFIT_CORR_INDEPENDENT), 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  const ComponentResults& results = *fit.state()->estimation.results;
  EXPECT_TRUE(isMissing(results.geeScale));
  EXPECT_TRUE(isMissing(fit.gee().exchangeableAlpha));
  EXPECT_EQ(fit.correlation(1, 0), 0.0);
  EXPECT_EQ(fit.correlation(2, 2), 1.0);
}

// One update of a linear model from the least-squares fit with the exchangeable alpha of its
// residuals is the generalized least-squares fit with that alpha (numpy); the covariances use
// the scale of that one correlation pass. The iteration stops there and warns with 1.
TEST(GeeEdgeCases, OneIterationWarnsWithOneAndKeepsItsEstimates) {
  MessageRecorder recorder;
  GeeRequest r = normalRequest("linear.csv", kLinearData, {"x"}, CLUSTFIT_CORR_EXCHANGEABLE);
  r.maxIterations = 1;
  GeeFit fit(r, 2, recorder.kernel());
  ASSERT_EQ(fit.fitStatus(), 0);
  const CfGeeResults& gee = fit.gee();
  EXPECT_EQ(gee.iterations, 1);
  EXPECT_EQ(gee.converged, 0);
  const auto warnings = MessageRecorder::withCode(CLUSTMSG_GEECONVERGE_FAILURE);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, CLUSTFIT_SEVERITY_NOTE);
  EXPECT_EQ(warnings[0].value, 1.0);
  EXPECT_EQ(fit.harness().worstSeverity(), CLUSTFIT_SEVERITY_NOTE);
  const double tolerance = 1e-9;
  EXPECT_NEAR(gee.exchangeableAlpha, -0.292068247356873, tolerance);
  EXPECT_NEAR(gee.scale, 0.36441340179163395, tolerance);
  EXPECT_NEAR(gee.parameters[0], 0.585889008498687, tolerance);
  EXPECT_NEAR(gee.parameters[1], 1.4972029747810567, tolerance);
  EXPECT_NEAR(gee.modelStandardErrors[0], 0.15540452611871153, tolerance);
  EXPECT_NEAR(gee.modelStandardErrors[1], 0.1492061376377113, tolerance);
  EXPECT_NEAR(gee.empiricalStandardErrors[0], 0.12364449076910504, tolerance);
  EXPECT_NEAR(gee.empiricalStandardErrors[1], 0.11934404980321672, tolerance);
  EXPECT_NEAR(gee.qic, 14.733727796107619, 1e-8);
  EXPECT_NEAR(gee.qicu, 17.02232262637318, 1e-8);
}

TEST(GeeEdgeCases, NoIterationAllowedWarnsAndKeepsTheInitialEstimates) {
  MessageRecorder recorder;
  GeeRequest r = normalRequest("linear.csv", kLinearData, {"x"}, CLUSTFIT_CORR_EXCHANGEABLE);
  r.maxIterations = 0;
  GeeFit fit(r, 1, recorder.kernel());
  ASSERT_EQ(fit.fitStatus(), 0);
  EXPECT_EQ(fit.gee().iterations, 0);
  const auto warnings = MessageRecorder::withCode(CLUSTMSG_GEECONVERGE_FAILURE);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value, 0.0);
  EXPECT_EQ(fit.gee().parameters[1], fit.view()->parameters[1]);
}

// Exchangeable with d = 3 and clusters of one row each: no pairs, alpha = 0.
TEST(GeeEdgeCases, ExchangeableWithoutPairsIsZero) {
  GeeRequest r = normalRequest("singles.csv",
                               "id,t,y\n1,0,1.0\n2,1,2.5\n3,2,0.5\n4,0,1.5\n5,1,3.0\n6,2,2.0\n",
                               {},
                               CLUSTFIT_CORR_EXCHANGEABLE);
  r.data.classVariables = {"t"};
  r.data.within = "t";
  GeeFit fit(r, 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  EXPECT_EQ(fit.gee().corrDim, 3);
  EXPECT_EQ(fit.gee().exchangeableAlpha, 0.0);
  EXPECT_EQ(fit.correlation(2, 0), 0.0);
}

// Residuals (a, -a, 0) in every cluster of three: the pair products give alpha = -1/2, at the
// bound -1/(d - 1) + 1.110223024625157e-13, so alpha is raised to the bound plus 1e-4.
TEST(GeeEdgeCases, ExchangeableLowerBoundWithThreePositions) {
  GeeFit fit(normalRequest("bound.csv",
                           "id,y\n1,3\n1,1\n1,2\n2,2.5\n2,1.5\n2,2\n3,2\n3,2\n3,2\n"
                           "4,4\n4,0\n4,2\n",
                           {},
                           CLUSTFIT_CORR_EXCHANGEABLE),
             2);
  ASSERT_EQ(fit.fitStatus(), 0);
  EXPECT_EQ(fit.gee().exchangeableAlpha, (-1.0 / 2.0 + 1.110223024625157e-13) + 1e-4);
  EXPECT_EQ(fit.correlation(2, 1), fit.gee().exchangeableAlpha);
}

// Unstructured at the initial residuals (numpy): positions 0 and 1 meet in two clusters,
// R(1, 0) = S / ((2 - 1) phi); positions 0 and 2 meet in one cluster only (not more than p = 1),
// so R(2, 0) is the raw cross product 0.3 x 0.5.
TEST(GeeEdgeCases, UnstructuredElementSeenInTooFewClustersIsTheRawProduct) {
  GeeFit fit(positionRequest(CLUSTFIT_CORR_UNSTRUCTURED, 0), 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  EXPECT_EQ(fit.gee().corrDim, 3);
  EXPECT_NEAR(fit.state()->estimation.results->geeScale, 0.194, 1e-9);
  EXPECT_NEAR(fit.correlation(1, 0), -0.5154639175257733, 1e-8);
  EXPECT_NEAR(fit.correlation(2, 1), 0.46391752577319584, 1e-8);
  EXPECT_NEAR(fit.correlation(2, 0), 0.15, 1e-9);
  EXPECT_EQ(fit.gee().ridge, 0.0);
}

// 1-dependent at the initial residuals: bands b0 = sum e^2 / (11 - 1) and b1 = (sum of the
// lag-1 products) / (4 - 1), scaled to a unit diagonal (numpy: b1 / b0); lag 2 stays 0.
TEST(GeeEdgeCases, MDependentBandsScaledToAUnitDiagonal) {
  GeeFit fit(positionRequest(CLUSTFIT_CORR_MDEP, 1), 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  EXPECT_NEAR(fit.correlation(1, 0), -0.017182130584192504, 1e-8);
  EXPECT_NEAR(fit.correlation(2, 1), -0.017182130584192504, 1e-8);
  EXPECT_EQ(fit.correlation(2, 0), 0.0);
  EXPECT_NEAR(fit.correlation(1, 1), 1.0, 1e-15);
}

// y = 1 + 2x exactly, started at (1, 2): every residual is 0, so the lag-0 band is 0 and the
// m-dependent estimate cannot be scaled.
TEST(GeeEdgeCases, MDependentWithAZeroBandFailsTheFit) {
  MessageRecorder recorder;
  GeeRequest r = normalRequest("exact.csv",
                               "id,x,y\n1,0,1\n1,1,3\n1,2,5\n2,1,3\n2,3,7\n3,2,5\n3,0,1\n3,4,9\n",
                               {"x"},
                               CLUSTFIT_CORR_MDEP);
  r.corrParam = 1;
  r.fixedScale = 1.0;
  r.interceptGiven = true;
  r.initialIntercept = 1.0;
  r.initialValues = {2.0};
  GeeFit fit(r, 2, recorder.kernel());
  EXPECT_EQ(fit.fitStatus(), -1);
  EXPECT_EQ(MessageRecorder::withCode(CLUSTMSG_FITFAIL).size(), 1u);
  EXPECT_EQ(fit.harness().worstSeverity(), CLUSTFIT_SEVERITY_ERROR);
  EXPECT_EQ(fit.gee().formed, 0);
}

// A fixed working correlation that is not positive definite (eigenvalues -0.8, 1.9, 1.9) is
// ridged by |-0.8| + 1e-4 and rescaled to a unit diagonal (numpy), with a warning carrying the
// ridge at every correlation pass.
TEST(GeeEdgeCases, IndefiniteFixedCorrelationIsRidgedWithAWarning) {
  MessageRecorder recorder;
  GeeRequest r = positionRequest(CLUSTFIT_CORR_FIXED, 0);
  r.fixedMatrix = {1, 0.9, -0.9, 0.9, 1, 0.9, -0.9, 0.9, 1};
  r.maxIterations = 50;
  r.convergence = 1e-8;
  GeeFit fit(r, 2, recorder.kernel());
  ASSERT_EQ(fit.fitStatus(), 0);
  const double ridge = 0.8001;
  EXPECT_NEAR(fit.gee().ridge, ridge, 1e-12);
  const auto warnings = MessageRecorder::withCode(CLUSTMSG_RIDGECORR);
  ASSERT_EQ(warnings.size(), static_cast<size_t>(fit.gee().iterations));
  EXPECT_EQ(warnings[0].severity, CLUSTFIT_SEVERITY_NOTE);
  EXPECT_NEAR(warnings[0].value, ridge, 1e-12);
  EXPECT_NEAR(fit.correlation(1, 0), 0.4999722237653464, 1e-12);
  EXPECT_NEAR(fit.correlation(2, 0), -0.4999722237653464, 1e-12);
  EXPECT_NEAR(fit.correlation(2, 2), 1.0, 1e-15);
}

// A fixed scale of 2 makes phi = 4: the model-based standard errors of a normal model are
// twice those at a fixed scale of 1, which under independence are sqrt of the diagonal of
// (X'X)^-1 (numpy).
TEST(GeeEdgeCases, FixedScaleOfTwoDoublesTheModelBasedErrors) {
  GeeRequest r = normalRequest("linear.csv", kLinearData, {"x"}, CLUSTFIT_CORR_INDEPENDENT);
  r.fixedScale = 1.0;
  GeeFit one(r, 2);
  r.fixedScale = 2.0;
  GeeFit two(r, 2);
  ASSERT_EQ(one.fitStatus(), 0);
  ASSERT_EQ(two.fitStatus(), 0);
  EXPECT_EQ(two.gee().scale, 4.0);
  EXPECT_NEAR(one.gee().modelStandardErrors[0], 0.3184699842810206, 1e-12);
  EXPECT_NEAR(one.gee().modelStandardErrors[1], 0.2741630241304629, 1e-12);
  for (int32_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(two.gee().modelStandardErrors[j], 2.0 * one.gee().modelStandardErrors[j], 1e-14);
  }
}

// A missing Pearson sum under independence leaves phi missing: model-based standard errors 0,
// every element of the model-based covariance missing, QIC and QICu missing; the model-based
// table still builds (with standard errors 0).
TEST(GeeEdgeCases, MissingPearsonSumUnderIndependence) {
  GeeFit fit(normalRequest("linear.csv", kLinearData, {"x"}, CLUSTFIT_CORR_INDEPENDENT), 2);
  ASSERT_EQ(fit.fitStatus(), 0);
  core::FitState* state = fit.state();
  state->estimation.results->pearson = missingValue();
  ASSERT_EQ(finalCovariance(state).code(), 0);
  ASSERT_EQ(fitCriteria(state).code(), 0);
  const EstimatesRecord& estimates = *state->estimation.estimates;
  EXPECT_TRUE(isMissing(estimates.dispersion));
  for (int32_t j = 0; j < 2; ++j) EXPECT_EQ(estimates.modelStandardErrors[j], 0.0);
  for (int32_t j = 0; j < 3; ++j) EXPECT_TRUE(isMissing(estimates.modelCovariance[j]));
  EXPECT_TRUE(isMissing(estimates.qic));
  EXPECT_TRUE(isMissing(estimates.qicu));
  void* handle = nullptr;
  uint64_t size = sizeof handle;
  EngineInstance* instance = state->instance;
  EXPECT_EQ(
      instance->entryPoints->queryResult(instance, CLUSTFIT_RESULT_MODEL_ESTIMATES, &handle, &size),
      0);
}

// A column a billion times smaller than the others has information entries below the
// singularity tolerance: the factorization treats it as a zero pivot although the other pivots
// are positive, and the fit ends with the error.
TEST(GeeEdgeCases, InformationWithAZeroPivotEndsTheFit) {
  MessageRecorder recorder;
  GeeRequest r = normalRequest("tiny_column.csv",
                               "id,x,z,y\n1,0.5,1e-10,1.2\n1,1.5,-2e-10,2.9\n1,2.0,3e-10,3.1\n"
                               "2,-1.0,1e-10,-0.7\n2,0.3,-1e-10,1.4\n2,1.1,2e-10,1.0\n"
                               "3,0.8,-3e-10,2.6\n3,-0.4,1e-10,0.1\n",
                               {"x", "z"},
                               CLUSTFIT_CORR_EXCHANGEABLE);
  GeeFit fit(r, 2, recorder.kernel());
  EXPECT_EQ(fit.fitStatus(), -1);
  EXPECT_EQ(MessageRecorder::withCode(CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN).size(), 1u);
  EXPECT_EQ(fit.harness().worstSeverity(), CLUSTFIT_SEVERITY_ERROR);
  EXPECT_EQ(fit.gee().formed, 0);
}

}  // namespace
}  // namespace clustfit::estimation
