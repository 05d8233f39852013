// Posting tasks and folding their results on a real instance with its worker threads: the fold
// of one worker is that worker's own sums, two workers' sums add in slot order, a fault flag or
// a failing worker makes the objective missing, named worker errors are reported and stop the
// fold, and codes without a fold fold nothing.
#include "engine/estimation/task_posting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/host/message_codes.h"
#include "engine/linalg/packed.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;
using workers::TaskCode;

// Both workers need a share of these twelve rows, since the two-worker test expects a nonzero sum
// from each slot.
constexpr const char* kData =
    "x,y\n0.1,1\n0.4,0\n0.5,2\n0.9,1\n1.2,3\n1.4,2\n1.7,4\n2.0,3\n2.2,6\n2.5,5\n2.9,8\n3.1,7\n";

// A fitted Poisson model y ~ x with `threads` workers.
class FittedInstance {
 public:
  // The file is written before the provider is built from its path, and the stream is a temporary,
  // so it is closed by then. The checks are EXPECTs: a failed fit is recorded but does not stop
  // the test that built the instance.
  explicit FittedInstance(int32_t threads) {
    FixtureRequest request;
    request.path = ::testing::TempDir() + "posting.csv";
    std::ofstream(request.path) << kData;
    request.response = "y";
    request.effects = {"x"};
    request.distribution = 1;
    provider_ = std::make_unique<FixtureProvider>(request);
    FitOptions options = testing::hostOptions(/*distribution=*/1, /*link=*/4, threads);
    options.dataProvider = provider_->provider();
    harness_.create(options);
    EXPECT_EQ(harness_.readObservations(), 0);
    EXPECT_EQ(harness_.fitModel(), 0);
  }
  core::FitState* state() { return harness_.state(); }
  FitHarness& harness() { return harness_; }

 private:
  // Members are destroyed in reverse order, so the provider, whose pointer went into the harness's
  // options, outlives the harness.
  std::unique_ptr<FixtureProvider> provider_;
  FitHarness harness_;
};

TEST(TaskPosting, OneWorkerFoldIsThatWorkersSums) {
  FittedInstance fitted(/*threads=*/1);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  ASSERT_EQ(runTask(state, TaskCode::kHessian).code(), 0);
  const workers::WorkerAccumulators& acc = *state->workerSlots[0].accumulators;
  const int32_t k = state->estimation.shape->parameterCount;
  // The fold changes sign: workers sum the log likelihood, and the results hold its negative, with
  // the compensation term and the constant from the earlier fit included.
  EXPECT_DOUBLE_EQ(results.objective,
                   -(acc.objectiveSum + acc.objectiveCompensation + results.likelihoodConstant));
  // Exact equality is right here, because with a single worker the fold only negates, and negation
  // does not round.
  for (int32_t j = 0; j < k; ++j) EXPECT_EQ(results.work[j], -acc.score[j]);
  for (int64_t j = 0; j < linalg::packed_size(k); ++j) {
    EXPECT_EQ(results.packed[j], -acc.information[j]);
  }
  ASSERT_EQ(runTask(state, TaskCode::kLikelihoodConstant).code(), 0);
  EXPECT_EQ(results.likelihoodConstant, *state->workerSlots[0].rowView->partialSum);
  ASSERT_EQ(runTask(state, TaskCode::kStartingValues).code(), 0);
  // This compares addresses, not values: with one worker the results point at that worker's own
  // block.
  EXPECT_EQ(results.crossProducts, state->workerSlots[0].rowView->crossProducts);
}

TEST(TaskPosting, TwoWorkersAddTheirSums) {
  FittedInstance fitted(/*threads=*/2);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  ASSERT_EQ(runTask(state, TaskCode::kGradient).code(), 0);
  const workers::WorkerAccumulators& a = *state->workerSlots[0].accumulators;
  const workers::WorkerAccumulators& b = *state->workerSlots[1].accumulators;
  EXPECT_NE(a.objectiveSum, 0.0);
  EXPECT_NE(b.objectiveSum, 0.0);
  // The workers' compensation terms are left out of the expected value, so the match is only to a
  // relative 1e-12.
  EXPECT_NEAR(results.objective,
              -(a.objectiveSum + b.objectiveSum + results.likelihoodConstant),
              1e-12 * std::fabs(results.objective));
  // One addition in slot order is all the fold does for these sums, so they can be compared
  // exactly.
  EXPECT_EQ(results.pearson, a.pearsonSum + b.pearsonSum);
  EXPECT_EQ(results.deviance, a.devianceSum + b.devianceSum);
  EXPECT_EQ(results.work[1], -(a.score[1] + b.score[1]));
}

TEST(TaskPosting, FaultFlagMakesTheObjectiveMissing) {
  FittedInstance fitted(/*threads=*/2);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  ASSERT_EQ(runTask(state, TaskCode::kObjective).code(), 0);
  EXPECT_FALSE(isMissing(results.objective));
  // The flag is set by hand and the fold called directly, because runTask would prepare the slots
  // again and clear it.
  state->workerSlots[1].faultFlag = 1;
  EXPECT_EQ(foldWorkerResults(state, 0).code(), 0);
  EXPECT_TRUE(isMissing(results.objective));
  EXPECT_EQ(results.faultFlag, 1);
}

TEST(TaskPosting, FailingWorkerGivesTheHostCodeAndAMissingObjective) {
  FittedInstance fitted(/*threads=*/2);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  // exp(1000 + ...) has no value: every worker's Poisson pass ends with -1.
  state->estimation.estimates->parameters[0] = 1000.0;
  // The workers' -1 is not a named error, so foldStatus turns it into CLUSTFIT_HOST_INVALID. The
  // fold still runs, which is what makes the objective missing.
  EXPECT_EQ(runTask(state, TaskCode::kObjective).code(), CLUSTFIT_HOST_INVALID);
  EXPECT_TRUE(isMissing(results.objective));
  EXPECT_EQ(results.faultFlag, 1);
  // The code is only given back: an unnamed failure produces no message, so the count stays 0.
  EXPECT_EQ(fitted.harness().messageCount(CLUSTFIT_HOST_INVALID, CLUSTFIT_SEVERITY_ERROR), 0);
}

TEST(TaskPosting, NamedWorkerErrorIsReportedAndNothingFolded) {
  FittedInstance fitted(/*threads=*/2);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  ASSERT_EQ(runTask(state, TaskCode::kObjective).code(), 0);
  const double objective = results.objective;
  // The slots still hold the objective task, so an unchanged objective shows that the fold
  // returned before reaching the sums. Messages are counted per code, so each of the two is
  // expected once.
  for (int32_t code : {CLUSTMSG_ERROR_VARIANCE, CLUSTMSG_ERROR_INVLINK_MU}) {
    EXPECT_EQ(foldWorkerResults(state, code).code(), code);
    EXPECT_EQ(results.objective, objective);
    EXPECT_EQ(fitted.harness().messageCount(code, CLUSTFIT_SEVERITY_ERROR), 1);
  }
}

TEST(TaskPosting, CodeWithoutFoldFoldsNothing) {
  FittedInstance fitted(/*threads=*/2);
  core::FitState* state = fitted.state();
  ComponentResults& results = *state->estimation.results;
  const double objective = results.objective;
  // Code 10 has no routine: every worker reports 0 and nothing changes.
  EXPECT_EQ(runTask(state, static_cast<TaskCode>(10)).code(), 0);
  EXPECT_EQ(results.objective, objective);
  // The slots still hold code 10, so even a failure status is just given back; with a likelihood
  // task it would have made the objective missing.
  EXPECT_EQ(foldWorkerResults(state, CLUSTFIT_HOST_INVALID).code(), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(results.objective, objective);
}

}  // namespace
}  // namespace clustfit::estimation
