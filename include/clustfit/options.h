// The options record the host fills for one engine instance. The engine works on its own
// copy, made and validated at instance creation; fields marked "derived" are written by
// the engine into that copy.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CfDataProvider CfDataProvider;

// Response distributions (distribution). Codes 7, 8, 9 and 11 upward have no family.
#define CLUSTFIT_DIST_NORMAL 0
#define CLUSTFIT_DIST_POISSON 1
#define CLUSTFIT_DIST_BINARY 2
#define CLUSTFIT_DIST_BINOMIAL 3
#define CLUSTFIT_DIST_GAMMA 4
#define CLUSTFIT_DIST_INVERSE_GAUSSIAN 5
#define CLUSTFIT_DIST_NEGATIVE_BINOMIAL 6
#define CLUSTFIT_DIST_MULTINOMIAL 10

// Links (link); CLUSTFIT_LINK_DEFAULT asks for the distribution's default. With a multinomial
// response logit, probit, complementary log-log and log-log act as cumulative links. Code 9 and
// codes above 10 have no link.
#define CLUSTFIT_LINK_DEFAULT 0
#define CLUSTFIT_LINK_IDENTITY 1
#define CLUSTFIT_LINK_LOGIT 2
#define CLUSTFIT_LINK_PROBIT 3
#define CLUSTFIT_LINK_LOG 4
#define CLUSTFIT_LINK_CLOGLOG 5
#define CLUSTFIT_LINK_LOGLOG 6
#define CLUSTFIT_LINK_RECIPROCAL 7
#define CLUSTFIT_LINK_POWER_MINUS_TWO 8
#define CLUSTFIT_LINK_GENERALIZED_LOGIT 10

// Working-correlation types (corrType).
#define CLUSTFIT_CORR_EXCHANGEABLE 2
#define CLUSTFIT_CORR_UNSTRUCTURED 3
#define CLUSTFIT_CORR_AR1 4
#define CLUSTFIT_CORR_FIXED 5
#define CLUSTFIT_CORR_MDEP 6
#define CLUSTFIT_CORR_INDEPENDENT 7
#define CLUSTFIT_CORR_LOGOR 9

// The empirical covariance (sandwich): the usual one, or a small-sample correction of its
// residuals by the cluster's leverage (sandwich).
#define CLUSTFIT_SANDWICH_ROBUST 0
#define CLUSTFIT_SANDWICH_MANCL_DEROUEN 1
#define CLUSTFIT_SANDWICH_KAUERMANN_CARROLL 2

// Settings passed unchanged to the nonlinear optimizer.
typedef struct CfOptimizerSettings {
  int32_t integers[2];
  double reals[8];
} CfOptimizerSettings;

// Column numbers (in doubles, from 0) and counts of the rows intake writes. A column
// number of 0 means the optional column is absent; the design row always starts at 0.
typedef struct CfRowLayout {
  int32_t designColumns;
  int32_t colResponse;
  int32_t responseColumns;
  int32_t responseLevels;
  int32_t colMissFlag;
  int32_t missDesignColumns;
  int32_t missResponseColumns;
  int32_t colTrials;
  int32_t colOffset;
  int32_t colWeight;
  int32_t colFreq;
  int32_t colSubject;
  int32_t colWithin;
  int32_t colPairA;
  int32_t colPairB;
  int32_t colMissDesign;
  int32_t colPrevY;
  int32_t colMissResponse;
  int32_t colRiskFlag;
  int32_t colIpWeight;
  int32_t rowWidth;
  int32_t colPosition;
  int32_t maxClusterSize;
  int32_t reserved;
  int64_t subjectLevels;
} CfRowLayout;

typedef struct FitOptions {
  uint8_t threads;         // requested worker threads; below 1 means 1
  int32_t viewCount;       // model views whose estimates resetInstance clears (1 or 2)
  double alpha;            // confidence level 1 - alpha; (0, 1) else 0.05
  double scaleValue;       // scale when fixedScale is set
  double weightLimit;      // > 0: upper limit of inverse-probability weights
  int32_t missPrevYCount;  // previous responses in the missingness model
  double singular;  // singularity tolerance; < 1.110223024625157e-16 gives 1.110223024625157e-9
  double penalty;   // non-negative tuning value
  uint8_t noIntercept;
  uint8_t eventsTrials;
  uint8_t repeated;            // a subject effect is given
  uint8_t withinEffect;        // a within-subject effect is given
  uint8_t missModel;           // a missingness model is fitted
  uint8_t missPrevY;           // previous responses enter the missingness model
  uint8_t fixedScale;          // the scale is held at scaleValue
  uint8_t designMoments;       // intake accumulates weighted design-column moments
  int32_t classNameLimit;      // characters of a class variable's name used as a column name
  int32_t distribution;        // CLUSTFIT_DIST_* requested
  int32_t link;                // CLUSTFIT_LINK_* requested
  int32_t missWeighting;       // 1 observation level, 2 subject level, else none
  int32_t corrType;            // CLUSTFIT_CORR_*
  int32_t logorType;           // structure of the log odds ratios
  int32_t corrParam;           // m of m-dependence, or number of log odds ratio parameters
  int32_t clusterTotal;        // derived
  int32_t largestCluster;      // derived
  int32_t smallestCluster;     // derived
  int32_t corrDim;             // derived: working correlation dimension
  int32_t incompleteClusters;  // derived
  int32_t maxIterations;       // largest number of GEE iterations
  int32_t pairLevels;          // derived
  uint8_t initialModelResults;
  uint8_t pairKeyedByCluster;
  uint8_t pairGroupA;
  uint8_t pairGroupB;
  int32_t userCorrCount;  // fixed user working correlation (corrType 5), row by row
  const double* userCorrValues;
  const double* userPairValues;  // user log odds ratio design matrix (logorType 4)
  int32_t userPairCount;
  int32_t initialCount;  // starting values of the regression parameters
  const double* initialValues;
  int32_t initialInterceptGiven;
  double initialIntercept;
  int32_t initialCorrCount;  // starting values of the correlation parameters
  const double* initialCorrValues;
  double convergence;     // GEE convergence criterion
  double meanEpsilon;     // smallest admissible mean / distance of a binary mean from 0, 1
  double sweepTolerance;  // relative pivot tolerance of the parallel sweep; <= 0 default
  int32_t sandwich;       // CLUSTFIT_SANDWICH_*: the empirical covariance of a GEE fit
  CfOptimizerSettings optimizerSettings;
  CfRowLayout layout;     // derived at intake, cleared by resetInstance
  int32_t threadRequest;  // derived: threads widened
  uint64_t republished;   // copied into the instance's optionWord
  int32_t badDataStatus;  // derived
  CfDataProvider* dataProvider;
} FitOptions;

#ifdef __cplusplus
}  // extern "C"
#endif
