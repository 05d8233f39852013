// The records of one component model (0 the response model, 1 the missingness model): its
// model record, shape, the results folded from the workers, and its estimates. Buffers come
// from the instance pool, grow when a fit needs more and are freed by the instance reset.
// Only the fit thread writes them; the workers read the model record and the parameters.
#pragma once

#include <cstdint>

#include "engine/core/family_records.h"
#include "include/clustfit/results.h"

namespace clustfit::estimation {

// Distribution, link and the columns the passes use.
struct ModelSpec {
  CfModelSpecRecord record;  // what the host reads (result item 21)
  families::DistributionCode distribution;
  families::LinkCode link;
  bool canonicalLink;
  bool hasScale;
  int32_t freeScaleCount;   // 1 when the scale parameter is estimated
  families::FamilyOps ops;  // installed by the family choice; read by every worker
  bool multinomial;
  families::MultinomialInfo multinomialInfo;
  double* multinomialWork;  // (L-1)^2 work matrix of a cumulative model, else none
  int32_t multinomialWorkCapacity;
  // One byte per design column, '1' estimable and '0' aliased, and a spare byte; it is the
  // status string of the aliasing sweep over the augmented cross products (p + 1 bytes).
  char* parameterActive;
  int32_t parameterActiveCapacity;
  // The estimable columns in order (activeCount of them): the workers gather x through it.
  int32_t* activeColumns;
  int32_t activeCount;
  int32_t activeColumnsCapacity;
  double* work;  // sized to the largest parameter count seen
  int32_t workCapacity;
  uint8_t fullRank;          // every design column is estimable
  uint8_t recordFirstPivot;  // aliasSweep records (p, p-1) at its first swept pivot
  double firstPivotValue;
  int32_t parameterCount;  // k as recorded after the aliasing sweep
};

// Sizes of the model and the intake totals it starts from.
struct ModelShape {
  int32_t designColumns;   // p
  int32_t parameterCount;  // k: estimable columns (or the multinomial count) + free scale
  int32_t workerCount;
  int64_t designPackedSize;     // p(p+1)/2
  int64_t augmentedPackedSize;  // (p+1)(p+2)/2
  int64_t parameterPackedSize;  // k(k+1)/2
  int32_t meanParameterCount;   // multinomial mean parameters, else the estimable count
  int32_t levelCount;           // response levels (0 for a numeric response)
  // Intake totals copied at the fit start.
  double observationsUsed;  // N: the frequencies of the observations used
  double sumWeight;         // sum of f w
  double sumWeightY;        // sum of f w y
  double sumEvents;         // sum of f y over events/trials or binary rows
  double sumTrials;
};

// What the folds leave; the objective is the negative log likelihood the optimizer minimises.
struct ComponentResults {
  double objective;
  double likelihoodConstant;  // data-only terms of the log likelihood (likelihood-constant pass)
  double pearson;
  double deviance;
  double scaleValue;       // the fixed scale value, -1 when none
  double objectiveFactor;  // c of the optimizer folds (-1)
  int32_t faultFlag;       // a worker fault or failure in the last optimizer pass
  uint8_t optimizerSucceeded;
  double* finalParameters;  // the optimizer's final parameters (k), none when it failed
  int32_t finalParametersCapacity;
  double* work;  // 2k: the folded gradient (first k)
  int32_t workCapacity;
  double* packed;  // k(k+1)/2: the folded Hessian
  int64_t packedCapacity;
  // The folded cross products of the starting-values pass (order p + 1): slot 0's buffer with the
  // others added.
  double* crossProducts;

  // GEE sums over the p active parameters, folded from the GEE update, independence-information and
  // covariance passes: slot 0's buffers with the other slots added, valid until the next of those
  // tasks.
  double* score;        // U
  double* information;  // H, packed
  double* meat;         // M, packed
  // Instance-pool buffers of the scoring update: the step delta (p), the factored copy of H
  // and its pivots, and the independence information H_I of the independence-information pass
  // (packed p).
  double* step;
  int32_t stepCapacity;
  double* informationWork;
  int64_t informationWorkCapacity;
  int32_t* pivots;
  int32_t pivotsCapacity;
  double* independenceInformation;
  int64_t independenceInformationCapacity;
  // The correlation-moments pass: phi, the second scale estimate A/K (missing when not formed), the
  // exchangeable alpha (missing for other structures), the ridge added to R (0 when none) and R
  // itself, packed of order d in slot 0's accumulators (the commonCorrelation), none before the
  // correlation-moments pass.
  double geeScale;
  double secondScale;
  double exchangeableAlpha;
  double ridge;
  const double* commonCorrelation;
  // The independence-information pass: sum of f w logLikKernel, missing when a term is.
  double quasiLikelihood;
  // A corrected sandwich: the factor C of H^-1 = C C' the covariance pass takes the clusters'
  // leverages from (lower triangular, dense p x p by rows, instance pool; H the information of
  // the last scoring update), and what its fold
  // leaves: the corrected middle matrix M* (packed p, slot 0's buffer with the others added),
  // the clusters whose leverage reaches 1 and the smallest subject level among them (-1 none).
  double* leverageFactor;
  int64_t leverageFactorCapacity;
  double* correctedMeat;
  int64_t uncorrectableClusters;
  int64_t uncorrectableSubject;
};

// The estimates of the component.
struct EstimatesRecord {
  double* parameters;  // k + 1: the estimable coefficients in order, then the scale
  int32_t parametersCapacity;
  double* standardErrors;  // k
  int32_t standardErrorsCapacity;
  double* covariance;  // packed order k (model-based, initial model)
  int64_t covarianceCapacity;
  uint8_t covarianceFormed;  // the covariance and standard errors hold the initial model's
  double* crossProducts;     // p(p+1)/2: the design part of the task-9 cross products
  int64_t crossProductsCapacity;
  const char* parameterActive;  // the model record's status string, for the host
  int32_t designColumns;        // p
  int32_t estimableCount;
  double logDeterminant;        // sum of ln|a_ii| over the swept diagonals of the aliasing sweep
  double residualSumOfSquares;  // of the working response after the aliasing sweep
  double likelihood;            // -2LL while AIC, AICC and BIC are formed, then 2LL
  CfFitStatistics fitStatistics;
  double degreesOfFreedom;
  double scale;
  double* logOddsRatios;  // corrParam doubles, log odds ratio models only
  int32_t logOddsRatiosCapacity;
  // The initial model's parameters (k + 1), kept for the view when the GEE fit moves them.
  double* initialParameters;
  int32_t initialParametersCapacity;
  // The GEE fit's covariances over the p active parameters (packed) and standard errors: the
  // model-based phi H^-1 and, with a subject effect, the empirical H^-1 M H^-1.
  double* modelCovariance;
  int64_t modelCovarianceCapacity;
  double* modelStandardErrors;
  int32_t modelStandardErrorsCapacity;
  double* empiricalCovariance;
  int64_t empiricalCovarianceCapacity;
  double* empiricalStandardErrors;
  int32_t empiricalStandardErrorsCapacity;
  uint8_t empiricalFormed;
  double dispersion;  // phi of the model-based covariance
  // The correction the empirical covariance carries (CLUSTFIT_SANDWICH_*), and with one the usual
  // sandwich H^-1 M H^-1 beside it (packed p), which QIC keeps using. A fit that asked for a
  // correction and fell back to the usual sandwich names the subject of the first cluster that
  // could not be corrected (its level index, -1 for none) and counts those clusters.
  int32_t sandwich;
  double* robustCovariance;
  int64_t robustCovarianceCapacity;
  int64_t uncorrectableClusters;
  int64_t uncorrectableSubject;
  double qic;
  double qicu;
  double traceHIV;  // trace of H_I V
  // The view the host reads (result item 32), with its design-order columns.
  CfEstimatesView view;
  double* columnValues;  // 2p: estimates, then standard errors, in design order
  int32_t columnValuesCapacity;
};

// One component model.
struct ComponentModel {
  ModelSpec spec;
  ModelShape shape;
  ComponentResults results;
  EstimatesRecord estimates;
};

}  // namespace clustfit::estimation
