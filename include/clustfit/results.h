// Records of a fit the host reads through queryResult: the response model's description
// (item 21) and the estimates view of the initial model (item 32). Both are owned by the
// engine instance and stay valid, with their arrays, until the next fitModel, resetInstance or
// destroyInstance; the host only reads them. Values that were not formed are the host's missing
// value (see status.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Item 21: the model as the fit resolved it (a binary request with a two-level response is
// fitted as binomial, link 0 is replaced by the distribution's default).
typedef struct CfModelSpecRecord {
  int32_t distribution;    // DistributionCode fitted: 0 normal ... 6 negative binomial, 10
  int32_t link;            // LinkCode fitted: 1 identity ... 8 power(-2), 10 generalized logit
  int32_t canonicalLink;   // 1 when the link is the distribution's canonical one
  int32_t hasScale;        // 1 when the family has a scale parameter
  int32_t freeScale;       // 1 when the scale parameter is estimated (last parameter)
  int32_t designColumns;   // p, the intercept included
  int32_t estimableCount;  // design columns that are not aliased
  int32_t parameterCount;  // k: estimableCount (or the multinomial count) + freeScale
  int32_t levelCount;      // response levels of a multinomial response, else 0
  int32_t fullRank;        // 1 when no design column is aliased
} CfModelSpecRecord;

// Fit statistics of the initial model, formed only without a subject effect; every field is
// missing otherwise. k counts the free scale parameter, N is the number of observations used
// (frequencies included).
typedef struct CfFitStatistics {
  double minus2LogLikelihood;  // "-2 Log Likelihood", constants of the density included
  double aic;                  // "AIC": -2LL + 2k
  double aicc;                 // "AICC": -2LL + 2kM/(M - 1 - k), M = max(N, k + 2)
  double bic;                  // "BIC": -2LL + k ln N
  double deviance;             // "Deviance"
  double pearsonChiSquare;     // "Pearson Chi-Square"
  double scale;                // "Scale": the estimated scale parameter, or the fixed one, or 1
  double degreesOfFreedom;     // N - (k less the free scale), or N when that is not positive
  double devianceByDf;         // deviance / degreesOfFreedom
  double pearsonByDf;          // Pearson chi-square / degreesOfFreedom
  double observationsUsed;     // N
} CfFitStatistics;

// The GEE part of a fit: the scoring iteration, the working correlation, the covariances and
// the fit criteria. Formed by a fit that ran the GEE iteration (`formed` 1); the arrays run over
// the k estimated regression parameters (compact, in design order of the estimable columns).
typedef struct CfGeeResults {
  int32_t formed;                     // 1 once a GEE fit ended (converged or not)
  int32_t iterations;                 // scoring updates made
  int32_t converged;                  // 1 when the convergence test passed
  int32_t corrDim;                    // d, the working correlation dimension
  const double* workingCorrelation;   // d(d+1)/2: R, lower triangle by rows
  double scale;                       // phi of the model-based covariance (missing when not formed)
  double exchangeableAlpha;           // exchangeable structure: alpha, else missing
  double ridge;                       // the ridge added to R's diagonal, 0 when none
  double qic;                         // "QIC", missing when it cannot be formed
  double qicu;                        // "QICu", missing when it cannot be formed
  double quasiLikelihood;             // Q at the estimates, missing when not formed
  double traceHIV;                    // trace of H_I V, missing when not formed
  int32_t parameterCount;             // k
  int32_t empirical;                  // 1 when the empirical covariance was formed (with a subject)
  const double* parameters;           // k estimates
  const double* modelStandardErrors;  // k, from phi H^-1 (0 when not formed)
  const double* empiricalStandardErrors;  // k, from H^-1 M H^-1 (0 when not formed)
  const double* modelCovariance;          // k(k+1)/2, phi H^-1
  const double* empiricalCovariance;      // k(k+1)/2, none without a subject; with log odds
                                          // ratios (k+q)(k+q+1)/2, the joint one of (beta, alpha)
  // Log odds ratios (alternating logistic regressions): q, their estimates and their standard
  // errors from the joint empirical covariance (none when it was not formed); 0 and none for
  // other fits.
  int32_t logOddsRatioCount;
  const double* logOddsRatios;
  const double* logOddsRatioStandardErrors;
  // The small-sample correction the empirical covariance carries (CLUSTFIT_SANDWICH_*): the one
  // asked for, or CLUSTFIT_SANDWICH_ROBUST when some cluster's leverage reaches 1 and the usual
  // sandwich stands for the whole fit. Those clusters are counted; the subject of the first
  // (its level index in the subject effect) is named, -1 for none.
  int32_t sandwich;
  int32_t uncorrectableClusters;
  int64_t uncorrectableSubject;
} CfGeeResults;

// Item 32: the initial model's estimates. The compact arrays run over the k parameters (the
// estimable design columns in design order, then the free scale parameter); the column arrays
// over the p design columns with 0 for an aliased column.
typedef struct CfEstimatesView {
  int32_t fitted;          // 1 once the initial model was fitted by this instance
  int32_t covariance;      // 1 when the covariance and standard errors were formed
  int32_t designColumns;   // p
  int32_t parameterCount;  // k
  int32_t freeScale;       // 1 when the last parameter is the scale parameter
  int32_t reserved;
  const char* activeParameters;        // p bytes: '1' estimable, '0' aliased (not terminated)
  const double* parameters;            // k estimates
  const double* standardErrors;        // k maximum-likelihood standard errors (0 when none)
  const double* covarianceMatrix;      // k(k+1)/2: lower triangle by rows, (i, j) at i(i+1)/2 + j
  const double* columnEstimates;       // p estimates in design order
  const double* columnStandardErrors;  // p standard errors in design order
  double scale;                        // the estimated scale parameter, else missing
  double scaleStandardError;           // its standard error, else missing
  CfFitStatistics fitStatistics;
  CfGeeResults gee;  // the GEE fit that followed the initial model
} CfEstimatesView;

#ifdef __cplusplus
}  // extern "C"
#endif
