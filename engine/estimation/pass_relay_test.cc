// Passes run through a relay, with every slot's sums carried in their flat form: the reference
// cases fit bit for bit as with the worker threads alone (slots wiped of every sum before the
// flat form refills them), every pass of those fits has a flat form, and a relay that fails
// mid-fit ends the fit with an error instead of estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/estimation/fixture_gee_request_test_util.h"
#include "engine/estimation/slot_sums.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/workers/task_table.h"
#include "hostkernel/host_options.h"

namespace clustfit::estimation {
namespace {

using testing::FixtureCase;
using testing::GeeFit;
using workers::TaskCode;

constexpr int32_t kThreads = 3;

// Every sum a slot can hold, whatever the pass, overwritten with NaN: a member the flat form
// left out would reach the fold as NaN. Not for slot 0, whose cross sums hold the working
// correlation the passes read after the moments fold.
void wipe(core::WorkerSlot* slot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fill = [nan](double* values, int64_t count) {
    for (int64_t j = 0; values != nullptr && j < count; ++j) values[j] = nan;
  };
  core::RowView* view = slot->rowView;
  fill(view->crossProducts, view->crossProductCapacity);
  fill(view->partialSum, 1);
  workers::WorkerAccumulators* acc = slot->accumulators;
  if (acc == nullptr) return;
  const int64_t packedD = linalg::packed_size(acc->geeDimension);
  fill(acc->score, acc->scoreCapacity);
  fill(acc->information, acc->informationCapacity);
  fill(acc->meat, linalg::packed_size(acc->geeParameters));
  fill(acc->lagSums, acc->geeDimension);
  fill(acc->crossSums, packedD);
  fill(acc->pairCounts, packedD);
  for (double* member : {&acc->objectiveSum,
                         &acc->objectiveCompensation,
                         &acc->pearsonSum,
                         &acc->devianceSum,
                         &acc->meanSquareSum,
                         &acc->squareSum,
                         &acc->observationCount,
                         &acc->weightSquareSum,
                         &acc->pairCount,
                         &acc->clusterCount,
                         &acc->likelihoodSum}) {
    *member = nan;
  }
}

// Runs each pass on the worker threads, then takes every slot's sums out in their flat form,
// wipes the slots (slot 0: the flat form's members only) and puts the sums back: what a process
// that ran the pass elsewhere would hand over. Fails the pass after `failAfter` GEE update passes
// when that is not negative.
struct RoundTripRelay {
  std::set<int32_t> codes;
  int32_t missingForm = -1;  // a pass without a flat form, -1 for none
  int32_t failAfter = -1;
  int32_t updates = 0;

  static int32_t run(void* context, core::FitState* state, int32_t taskCode, int32_t* status) {
    auto* self = static_cast<RoundTripRelay*>(context);
    const auto code = static_cast<TaskCode>(taskCode);
    self->codes.insert(taskCode);
    if (code == TaskCode::kGeeUpdate && self->failAfter >= 0 &&
        self->updates++ >= self->failAfter) {
      return CLUSTFIT_HOST_INVALID;  // the partition was lost
    }
    if (const core::Status local = runLocalPass(state, status); local.failed()) {
      return local.code();
    }
    const int64_t size = slotSumsSize(state, code);
    if (size < 0) {
      self->missingForm = taskCode;
      return CLUSTFIT_HOST_INVALID;
    }
    const int32_t slots = state->firstView.threadCount;
    std::vector<std::vector<double>> sums(static_cast<size_t>(slots),
                                          std::vector<double>(static_cast<size_t>(size)));
    const std::vector<double> poison(static_cast<size_t>(size),
                                     std::numeric_limits<double>::quiet_NaN());
    for (int32_t i = 0; i < slots; ++i) {
      core::WorkerSlot* slot = &state->workerSlots[i];
      if (exportSlotSums(state, *slot, code, sums[i].data()).failed()) return CLUSTFIT_HOST_INVALID;
      if (importSlotSums(state, slot, code, poison.data()).failed()) return CLUSTFIT_HOST_INVALID;
      if (i > 0) wipe(slot);
    }
    for (int32_t i = 0; i < slots; ++i) {
      if (importSlotSums(state, &state->workerSlots[i], code, sums[i].data()).failed()) {
        return CLUSTFIT_HOST_INVALID;
      }
    }
    return 0;
  }
};

// Everything the GEE fit leaves for the host, in one vector.
std::vector<double> geeValues(GeeFit& fit) {
  const CfGeeResults& gee = fit.gee();
  const int32_t p = gee.parameterCount;
  const int64_t packed = linalg::packed_size(p);
  std::vector<double> values(gee.parameters, gee.parameters + p);
  values.insert(values.end(), gee.modelCovariance, gee.modelCovariance + packed);
  values.insert(values.end(), gee.empiricalCovariance, gee.empiricalCovariance + packed);
  values.insert(values.end(),
                gee.workingCorrelation,
                gee.workingCorrelation + linalg::packed_size(gee.corrDim));
  values.insert(values.end(), {gee.scale, gee.qic, gee.qicu, gee.quasiLikelihood, gee.traceHIV});
  const CfEstimatesView* view = fit.view();
  values.insert(values.end(), view->parameters, view->parameters + view->parameterCount);
  return values;
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  return testing::geeFixtureCases()[info.param].id;
}

class PassRelay : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", kThreads); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }
};

TEST_P(PassRelay, FlatSumsFoldToTheSameBits) {
  const FixtureCase& c = testing::geeFixtureCases()[GetParam()];
  GeeFit plain(testing::geeRequestFor(c), kThreads);
  ASSERT_EQ(plain.fitStatus(), 0);

  RoundTripRelay relay;
  const core::PassRelay hook{&RoundTripRelay::run, &relay};
  GeeFit relayed(testing::geeRequestFor(c), kThreads, nullptr, [&hook](core::FitState* state) {
    state->passRelay = &hook;
  });
  EXPECT_EQ(relay.missingForm, -1) << "pass " << relay.missingForm << " has no flat form";
  ASSERT_EQ(relayed.fitStatus(), 0);
  // The fit went through the initial model's passes and the GEE ones.
  for (TaskCode code : {TaskCode::kStartingValues,
                        TaskCode::kHessian,
                        TaskCode::kGeeUpdate,
                        TaskCode::kCovariance}) {
    EXPECT_EQ(relay.codes.count(static_cast<int32_t>(code)), 1u) << static_cast<int32_t>(code);
  }
  const std::vector<double> want = geeValues(plain);
  const std::vector<double> got = geeValues(relayed);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         PassRelay,
                         ::testing::Range<size_t>(0, testing::geeFixtureCases().size()),
                         caseName);

// A pass that cannot be had (a partition lost for good) in the first or a later GEE update:
// the fit fails with an error and leaves no GEE estimates.
TEST(PassRelayFailure, ALostPassEndsTheFitWithAnError) {
  kernel::overrideHostOption(u"host.cpucount", kThreads);
  const FixtureCase& c = testing::geeFixtureCases().front();
  for (int32_t failAfter : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "fails after " << failAfter << " updates");
    RoundTripRelay relay;
    relay.failAfter = failAfter;
    const core::PassRelay hook{&RoundTripRelay::run, &relay};
    GeeFit fit(testing::geeRequestFor(c), kThreads, nullptr, [&hook](core::FitState* state) {
      state->passRelay = &hook;
    });
    EXPECT_NE(fit.fitStatus(), 0);
    EXPECT_EQ(fit.harness().worstSeverity(), CLUSTFIT_SEVERITY_ERROR);
    EXPECT_EQ(fit.harness().messageCount(CLUSTMSG_FITFAIL, CLUSTFIT_SEVERITY_ERROR), 1);
    EXPECT_EQ(fit.gee().formed, 0);
  }
  kernel::clearHostOptionOverrides();
}

}  // namespace
}  // namespace clustfit::estimation
