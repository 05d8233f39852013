// The partial sums one worker accumulates during a task, read by the fit thread's fold once
// every worker has posted its done event. Allocated from the worker's workPool: by the
// engine's preparation before the objective, gradient, Hessian, correlation-moments, GEE update,
// ALR update and covariance passes, by the task itself otherwise. Each task zeroes the members it
// accumulates and leaves the others alone.
#pragma once

#include <cmath>
#include <cstdint>

namespace clustfit::core {
struct WorkerSlot;
}  // namespace clustfit::core

namespace clustfit::workers {

// The sums of the log odds ratio passes (alternating logistic regressions), made by
// workers::ensureLogOddsRatioSums for d positions, p active and q log odds ratio parameters.
// Each pass zeroes what it accumulates at its start.
struct LogOddsRatioSums {
  int32_t positions;          // d the buffers hold
  int32_t parameters;         // p
  int32_t ratios;             // q
  double* alphaScore;         // q: sum A (y_j - M) V
  double* alphaInformation;   // packed q: sum A M (1 - M) V V'
  double* clusterAlphaScore;  // q: the cluster's alpha score
  double* alphaBetaCross;     // q x p, row-major: sum A M (1 - M) V (d o / d beta)'
  double* jointMeat;          // packed p + q: sum f v v', v = (l, cluster alpha score)
  double* jointScore;         // p + q: v of the cluster being closed
  double* pairDesign;         // q: z of the pair in hand
  double* gradient;           // q: V of the pair in hand
  double* clusterResponses;   // d: y of the open cluster
  double* clusterMeans;       // d: mu
  int32_t* clusterGroups;     // d: the rows' pair-grouping levels
  double* clusterSlopes;      // d x p, row-major: (d mu / d eta) x of each row
};
struct LeverageBuffers;  // leverage_correction_internal.h

// Declared in the frame's slot record, defined here with the tasks that fill it.
struct WorkerAccumulators {
  // The objective, gradient and Hessian passes: sums of the log likelihood (without its data-only
  // terms), the Pearson and the deviance terms; each of the last two becomes and stays missing once
  // a term is. The log likelihood carries the compensation of a Neumaier sum (objectiveSum + the
  // compensation is the sum): the optimizer compares objectives that differ by less than
  // the rounding of a plain sum over many rows near the optimum.
  double objectiveSum;
  double objectiveCompensation;
  double pearsonSum;
  double devianceSum;
  // The gradient and Hessian passes: the gradient of the log likelihood (k entries, the free scale
  // last) and the Hessian pass its Hessian (packed order k). Reallocated only when k grows.
  double* score;
  int32_t scoreCapacity;
  double* information;
  int64_t informationCapacity;
  // The likelihood-constant pass: the worker's data-only log-likelihood terms (the row view's
  // partial-sum cell points here).
  double partialSumCell;

  // GEE the correlation-moments, GEE update, ALR update, independence-information and covariance
  // passes (made by workers::ensureGeeBuffers for d = geeDimension positions and p = geeParameters
  // active parameters; score and information above hold U (p) and H (packed p) there). The
  // correlation-moments pass uses the moment members, the GEE update, independence-information and
  // covariance passes the score members; each zeroes what it accumulates at its start.
  int32_t geeDimension;
  int32_t geeParameters;
  double* meat;              // M: packed p
  double* clusterResiduals;  // d: e of the open cluster (placed by position in the
                             // correlation-moments pass)
  double* clusterWeights;    // d: P of the open cluster (the correlation-moments pass)
  double* lagSums;           // d: c[l] (the correlation-moments pass)
  double* clusterScore;      // p: l of the cluster being closed
  double* clusterDesign;     // d x p, row-major: D of the open cluster
  double* clusterSolved;     // d x (p + 1), row-major: R_i^-1 [D e]
  double* crossSums;   // packed d: S(j, k); after the fold of the correlation-moments pass slot 0's
                       // holds R
  double* pairCounts;  // packed d: C(j, k), or s[l] in its first m + 1 cells
  double* clusterCorrelation;  // packed d: R_i, factored
  int32_t* clusterPositions;   // d: positions of the open cluster's rows
  int32_t* pivotIndices;       // d: pivots of the factored R_i
  // The positions R_i was last built and factored for (factoredCount of them, -1 for none):
  // clusters at the same positions reuse the factors within one pass.
  int32_t* factoredPositions;  // d
  int32_t factoredCount;
  // The correlation-moments pass: A = sum f e'e / n, B = sum f e'e, N = sum f n, W = sum f P'P, Q
  // (exchangeable pairs) and K = sum f, assigned at the end of the pass.
  double meanSquareSum;
  double squareSum;
  double observationCount;
  double weightSquareSum;
  double pairCount;
  double clusterCount;
  // The independence-information pass: sum of f w logLikKernel; missing once a term is.
  double likelihoodSum;
  // The covariance pass with a small-sample correction: M* = sum f l* l*' (packed p, l* the
  // cluster's score with leverage-corrected residuals), the clusters whose leverage reaches 1
  // (left out of M*) and the smallest subject level among them (-1 for none), and the pass's
  // per-cluster work (made by the pass itself on first use).
  double* correctedMeat;
  int64_t correctedMeatCapacity;
  int64_t uncorrectableClusters;
  int64_t uncorrectableSubject;
  LeverageBuffers* leverage;

  // The dropout covariance pass (q dropout parameters, p GEE parameters): the open cluster's
  // dropout score S (q), I = sum f S S' (packed q) and C = sum f l S' (p x q, row-major).
  double* missScore;
  double* missInformation;
  double* missCross;
  int64_t missCapacity;  // doubles of the block the three share

  // GEE tasks: the linear predictor and the mean of every row of the worker (two per row), kept
  // by one pass for the next one at the same coefficients (the correlation-moments pass for 24, 27
  // for 26). They are kept for the keptActive columns and keptBeta coefficients (keptCount of each)
  // and keptRows rows; keptRows is 0 while nothing is kept.
  double* keptMeans;
  int64_t keptMeansCapacity;  // rows
  int64_t keptRows;
  double* keptBeta;
  int32_t* keptActive;
  int32_t keptCapacity;
  int32_t keptCount;

  // The log odds ratio passes; none until the first of them.
  LogOddsRatioSums* logOddsRatio;
};

// Neumaier's compensated addition: *sum + *compensation tracks the exact sum to about one
// rounding. Finite values only.
inline void addCompensated(double* sum, double* compensation, double term) {
  const double total = *sum + term;
  if (std::fabs(*sum) >= std::fabs(term)) {
    *compensation += (*sum - total) + term;
  } else {
    *compensation += (term - total) + *sum;
  }
  *sum = total;
}

}  // namespace clustfit::workers
