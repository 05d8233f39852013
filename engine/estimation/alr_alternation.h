// The log odds ratio half of alternating logistic regressions: the buffers and start of alpha,
// the fold of the alpha update pass with its Newton step, the fold of the log odds ratio sums of
// the covariance pass, and the convergence test over alpha. Fit thread only.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// True when the fit models its association by log odds ratios.
bool fitsLogOddsRatios(const core::FitState* state);

// The regression parameters estimated beside the log odds ratios: the active design columns, or
// the cutpoints and slopes of a cumulative multinomial model.
int32_t oddsRatioRegressionCount(const core::FitState* state);

// The buffers of q = corrParam log odds ratios and of the joint covariance of (beta, alpha),
// and the dispersion 1 of the model-based covariance; for the user's pair designs, the check
// that every position pair (and, per cluster, every cluster) has its design row and the
// ordinal of every worker's first cluster among the design blocks. CLUSTMSG_NOMEMORY (not
// reported) when memory is short; missing design rows report CLUSTMSG_ERROR_LOGOR_UPDATE and
// give -1.
core::Status prepareLogOddsRatios(core::FitState* state);

// The pair design rows of the user's structures (logorType 4 and 5) into a task's inputs:
// the options' design matrix or the ordered pushed rows.
void pairRowInputs(const core::FitState* state, core::TaskInputs* inputs);

// Every alpha starts at 0.01; the first min(q, initialCorrCount) take initialCorrValues.
void startLogOddsRatios(core::FitState* state);

// After the alpha update pass: the slots' alpha scores and informations added into slot 0's;
// when `status` is 0, the Newton step delta = I^-1 U by the Bunch-Kaufman factors of a copy of
// the information, alpha += delta. An information with a zero column reports
// CLUSTMSG_ERROR_LOGOR_UPDATE and gives -1. Otherwise gives `status`.
core::Status foldAlphaUpdate(core::FitState* state, int32_t status);

// After the covariance pass with log odds ratios: the slots' alpha informations, cross
// derivatives and joint middle matrices added into slot 0's, which the final covariance reads.
void foldLogOddsRatioSums(core::FitState* state);

// The convergence test of the GEE iteration over alpha and its last step.
bool logOddsRatiosConverged(const core::FitState* state, double c);

}  // namespace clustfit::estimation
