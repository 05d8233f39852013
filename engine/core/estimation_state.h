// Estimation's part of the FitState: the two component models (0 the response model, 1 the
// missingness model) with their model record, shape, results and estimates, the current
// component the passes work on, and the host optimizer of the initial model. Zero-filled with
// the FitState; the fit thread is its only writer.
#pragma once

#include <cstdint>

#include "engine/core/model_records.h"
#include "include/clustfit/ext_optimizer.h"

namespace clustfit::estimation {

struct ScoreTestWorkspace;  // score_tests.h

// The GEE iteration of the response model. The passes read corrType and corrDim; the rest is
// the fit thread's.
struct GeeState {
  // The working correlation the passes use: the options' structure, or independence without a
  // subject effect (every observation is a cluster of its own). The independence-information
  // pass works under independence whatever this says.
  int32_t corrType;
  int32_t corrDim;     // d: positions a cluster can occupy (1 without a subject effect)
  int32_t iterations;  // scoring updates made
  uint8_t converged;   // the convergence test passed
  uint8_t formed;      // the fit went through the final covariance
  // The small-sample correction (CLUSTFIT_SANDWICH_*) the covariance pass forms beside the usual
  // middle matrix; set only around the main fit's covariance pass and final covariance.
  int32_t sandwich;
  // d(d + 10) doubles: the copy of R, eigenvalues and eigensolver work of the ridge.
  double* correlationWork;
  int64_t correlationWorkCapacity;
  // R under independence: the identity of order d (packed), for the host.
  double* identityCorrelation;
  int64_t identityCorrelationCapacity;
  // Log odds ratios (corrType 9), q = corrParam of them: the last alpha step (q), the work
  // copy of the alpha information and then its inverse (packed q), the factorization's pivots
  // (q), the alpha-beta cross derivative folded by the covariance pass (q x p, slot 0's) and
  // the joint middle matrix (packed p + q, slot 0's).
  int32_t logOddsRatioCount;  // q, 0 without log odds ratios
  double* alphaStep;
  int32_t alphaStepCapacity;
  double* alphaWork;
  int64_t alphaWorkCapacity;
  int32_t* alphaPivots;
  int32_t alphaPivotsCapacity;
  const double* alphaInformation;
  const double* alphaBetaCross;
  const double* jointMeat;
};

struct EstimationState {
  ComponentModel components[2];
  int32_t currentComponent;
  // The current component's records (selectComponent); none before the first fit.
  ModelSpec* spec;
  ModelShape* shape;
  ComponentResults* results;
  EstimatesRecord* estimates;

  double singularTolerance;  // FitOptions singular, for the later solves
  bool missModel;            // a missingness model is fitted
  bool hasScale;             // the current family has a scale parameter

  // k bytes, '0' filled at the fit start.
  char* parameterStatus;
  int32_t parameterStatusCapacity;
  uint8_t* eventsTrialsBlock;  // 256-byte work block of events/trials fits

  CfOptimizer* optimizer;  // created on first use, kept across fits
  int64_t callbackCount;   // optimizer callbacks of the current run
  // The parameters of the last optimizer evaluation (k), to tell whether the folded sums
  // belong to the optimizer's final point.
  double* lastEvaluated;
  int32_t lastEvaluatedCapacity;
  // The likelihood passes leave the Pearson and deviance sums out (they fold to missing): set
  // for an optimizer run whose statistics nothing reads.
  bool passesSkipStatistics;

  GeeState gee;

  // Score tests (score_tests.h): the workspace of the last setup (none before one), and, while
  // a constrained refit runs, the basis C (k x (k - r), by columns) of the null space of its r
  // constraint rows, to which the scoring update restricts its steps (none otherwise), with the
  // update's work area (packed order k - r, then 2k doubles).
  ScoreTestWorkspace* scoreTests;
  const double* constraintBasis;
  int32_t constraintCount;
  double* constraintWork;
};

}  // namespace clustfit::estimation
