// The table of task routines. Codes without a routine run nothing and report 0.
#include "engine/workers/task_table.h"

#include "engine/workers/alr_passes.h"
#include "engine/workers/cumulative_odds_ratio_passes.h"
#include "engine/workers/dropout_passes.h"
#include "engine/workers/gee_passes.h"
#include "engine/workers/likelihood_passes.h"
#include "engine/workers/multinomial_passes.h"
#include "engine/workers/start_passes.h"

namespace clustfit::workers {
namespace {

// The alpha update of the fit's log odds ratio model: over binary rows, or over the cumulative
// indicators of an ordinal response.
int32_t oddsRatioUpdatePass(core::WorkerSlot* slot) {
  return slot->taskInputs.spec->multinomial ? cumulativeOddsRatioUpdatePass(slot)
                                            : alrUpdatePass(slot);
}

}  // namespace

TaskRoutine taskRoutine(int32_t code) {
  switch (static_cast<TaskCode>(code)) {
    case TaskCode::kObjective:
      return &objectivePass;
    case TaskCode::kGradient:
      return &gradientPass;
    case TaskCode::kHessian:
      return &hessianPass;
    case TaskCode::kStartingValues:
      return &startingValuesPass;
    case TaskCode::kLikelihoodConstant:
      return &likelihoodConstantPass;
    case TaskCode::kCorrelationMoments:
      return &correlationMomentsPass;
    case TaskCode::kGeeUpdate:
      return &geeUpdatePass;
    case TaskCode::kAlrUpdate:
      return &oddsRatioUpdatePass;
    case TaskCode::kIndependenceInformation:
      return &independenceInformationPass;
    case TaskCode::kCovariance:
      return &covariancePass;
    case TaskCode::kCumulativeLogitCovariance:
      return &cumulativeCovariancePass;
    case TaskCode::kGeneralizedLogitCovariance:
      return &generalizedLogitCovariancePass;
    case TaskCode::kMeanRangeCheck:
      return &meanRangeCheckPass;
    case TaskCode::kMissingnessInformation:
      return &dropoutCovariancePass;
    case TaskCode::kObservationWeights:
    case TaskCode::kSubjectWeights:
      return &dropoutWeightsPass;
    default:
      return nullptr;
  }
}

}  // namespace clustfit::workers
