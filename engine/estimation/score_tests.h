// Generalized score tests of the effects of a fitted GEE model (entry point slot 12). The host
// calls once with index -1 to prepare, then once per effect with the effect's constraint rows
// L over the design columns. Each test refits the model under L beta = 0, restricting the
// updates to the null space of L and starting from the unconstrained estimates projected onto
// it, and forms T = (L H^-1 U)' (L V L')^- (L H^-1 U) from the constrained fit's score U, its
// inverse information H^-1 and its empirical covariance V, with the rank of L V L' as degrees
// of freedom and the upper chi-square tail as p-value. After every test the unconstrained fit
// is put back, so the estimates, covariances and working correlation the host reads stay those
// of the fit. Fit thread only; the refits drive the workers like a fit.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::estimation {

// One block from the instance pool, made by the setup call and kept until the next setup,
// the instance reset or its destruction. Arrays over the k active parameters unless stated.
struct ScoreTestWorkspace {
  int32_t parameterCount;   // k
  int32_t effectCount;      // E, the effects of the response model
  int32_t correlationSize;  // packed elements of the working correlation
  // Results by effect (E each): degrees of freedom (0 until a test succeeds), chi-square and
  // p-value (missing until then).
  double* degreesOfFreedom;
  double* chiSquare;
  double* pValue;
  // The unconstrained fit as the setup found it.
  double* savedParameters;
  double* savedStep;
  double* savedModelCovariance;  // packed k
  double* savedModelErrors;
  double* savedEmpiricalCovariance;  // packed k
  double* savedEmpiricalErrors;
  double* savedCorrelation;  // packed d
  double savedGeeScale;
  double savedSecondScale;
  double savedExchangeableAlpha;
  double savedRidge;
  double savedDispersion;
  int32_t savedIterations;
  uint8_t savedConverged;
  uint8_t savedEmpiricalFormed;
  // Work of one test.
  double* rows;         // k x k: the constraint rows kept, by rows
  double* orthonormal;  // k x k
  double* factor;       // k x k
  double* qraux;        // k
  double* basis;        // k x k: C, by columns
  double* updateWork;   // packed k + 2k: the constrained scoring update
  double* augmented;    // packed k + 1: [L V L', m; m', 0]
  double* delta;        // k: H^-1 U
  double* sweepWork;    // k + 1
  char* sweepStatus;    // k + 1
};

// Entry point slot 12.
// index -1: makes a fresh workspace (the earlier one released), degrees of freedom 0 and the
//   other results missing, the fit saved. Gives 0; -1 after reporting CLUSTMSG_NOMEMORY; -1
//   without a report when no GEE fit was formed or the fit used a missingness model or
//   generalized logits.
// 0 <= index < E after a setup: `values` holds `count` rows of p doubles (L by rows over the
//   design columns, aliased ones included). Gives 0 when the statistic was stored at `index`;
//   -1 otherwise, the results at `index` unchanged: no workspace, an index out of range, no
//   rows, no row left on the active columns, a refit that failed (its errors reported by the
//   step that met them) or did not converge within maxIterations (the warning reported), a
//   statistic that is negative or of no degree of freedom.
core::Status scoreRequest(core::FitState* state,
                          const double* values,
                          int32_t count,
                          int32_t index);

// Gives the workspace back (none is fine). Used by the next setup and the instance reset.
void releaseScoreTests(core::FitState* state);

// Result items 37 (degrees of freedom), 38 (p-values) and 39 (chi-square values): E doubles, or
// none without a workspace or for another code.
const double* scoreTestResults(const core::FitState* state, uint32_t code);

// E, the effects of the response model (0 without one).
int32_t scoreTestEffectCount(const core::FitState* state);

}  // namespace clustfit::estimation
