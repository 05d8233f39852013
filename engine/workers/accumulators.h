// The partial sums one worker accumulates during a task, read by the fit thread's fold once
// every worker has posted its done event. Allocated from the worker's workPool: by the
// engine's preparation before tasks 5, 6, 7, 23, 24, 25 and 27, by the task itself otherwise.
// Each task zeroes the members it accumulates and leaves the others alone.
#pragma once

#include <cmath>
#include <cstdint>

namespace clustfit::frame {

// Declared in the frame's slot record, defined here with the tasks that fill it.
struct WorkerAccumulators {
  // Tasks 5, 6, 7: sums of the log likelihood (without its data-only terms), the Pearson and
  // the deviance terms; each of the last two becomes and stays missing once a term is. The
  // log likelihood carries the compensation of a Neumaier sum (objectiveSum + the
  // compensation is the sum): the optimizer compares objectives that differ by less than
  // the rounding of a plain sum over many rows near the optimum.
  double objectiveSum;
  double objectiveCompensation;
  double pearsonSum;
  double devianceSum;
  // Tasks 6 and 7: the gradient of the log likelihood (k entries, the free scale last) and
  // task 7 its Hessian (packed order k). Reallocated only when k grows.
  double* score;
  int32_t scoreCapacity;
  double* information;
  int64_t informationCapacity;
  // Task 11: the worker's data-only log-likelihood terms (the row view's partial-sum cell
  // points here).
  double partialSumCell;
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

}  // namespace clustfit::frame
