// Host extension "qvznlo": a bounded Newton-Raphson minimiser driven by caller callbacks.
// One Newton iteration costs one pass over the data: the Hessian callback, which gives the
// objective and the gradient too, evaluates the full step; only step halving evaluates the
// objective alone. The caller reads and writes the public fields of CfOptimizer directly; the
// operations are the function pointers. One thread at a time; callbacks run on the thread that
// called run or covariance.
#pragma once

#include <stdint.h>

#include "include/clustfit/options.h"

#ifdef __cplusplus
extern "C" {
#endif

// Codes of CfOptimizer::run. Codes >= 1 end at an optimum; negative codes are failures, and
// the optimizer's parameters then hold the last accepted point. Every success code lies in
// 0..10 and no failure code is -8 or -12, the codes callers conventionally accept.
// The relative gradient (below) of the free parameters fell to the gradient tolerance and no
// parameter is held at a bound.
#define CLUSTFIT_OPT_GRADIENT_CONVERGED 1
// A full, unridged, unclipped Newton step lowered the objective by no more than the
// function-change tolerance times max(|f|, typical objective), f before the step, while the
// relative gradient at the new iterate stayed above its tolerance; or no halving of an
// unridged step lowered the objective while the decrease the Newton model predicts, -g'd / 2,
// was already that small (the parameters are then the iterate the step started from).
#define CLUSTFIT_OPT_FUNCTION_CONVERGED 2
// As CLUSTFIT_OPT_GRADIENT_CONVERGED with one or more parameters held at a bound (the
// objective decreases only out of the feasible region there).
#define CLUSTFIT_OPT_BOUND_CONVERGED 3
// The evaluation at the start point failed: a callback status other than 0, a missing or
// non-finite objective, or a non-finite gradient or Hessian entry.
#define CLUSTFIT_OPT_START_FAILED (-1)
// No trial point of the step lowered the objective: the full step and halvingLimit halvings
// failed, or the halved step no longer moved any parameter.
#define CLUSTFIT_OPT_NO_DECREASE (-2)
// The iteration limit was reached before convergence.
#define CLUSTFIT_OPT_ITERATION_LIMIT (-3)
// The Hessian of the free parameters did not factor even with the largest ridge tried.
#define CLUSTFIT_OPT_RIDGE_FAILED (-4)
// No valid problem: none set, or a start outside the bounds with
// CLUSTFIT_OPT_PROBLEM_STRICT_START.
#define CLUSTFIT_OPT_BAD_PROBLEM (-5)
// A failed evaluation after the start: the Hessian at an accepted point, or a trial point
// while CLUSTFIT_OPT_OPTION_HALVE_ON_FAILURE is clear.
#define CLUSTFIT_OPT_EVALUATION_FAILED (-6)

// Results of CfOptimizer::covariance other than 0.
#define CLUSTFIT_OPT_COV_NOT_POSITIVE 1       // mode 2: the Hessian is not positive definite
#define CLUSTFIT_OPT_COV_EVALUATION_FAILED 2  // the Hessian at the parameters could not be had
#define CLUSTFIT_OPT_COV_BAD_REQUEST 3        // unknown mode, or no problem set
#define CLUSTFIT_OPT_COV_BAD_SETTING 4        // covarianceMethod or objectiveKind not supported

// Covariance request modes.
#define CLUSTFIT_OPT_COV_HESSIAN 1  // the Hessian of the objective at the parameters
#define CLUSTFIT_OPT_COV_INVERSE 2  // the covariance of the estimates (below)

// Evaluates at x (parameterCount doubles) and gives 0, or any other status for a failed
// evaluation. Every callback writes the objective f into result->objective and
// trace->objective of the optimizer; the gradient callback also writes the gradient into the
// optimizer's `gradient`; the Hessian callback writes f, the gradient and the Hessian (into
// `hessian`) in one pass. A missing or non-finite f counts as a failed evaluation.
typedef int32_t (*CfOptimizerCallback)(void* backReference, const double* x);

// Callback slots, in this order. The objective and one of the two others are required.
typedef struct CfOptimizerCallbacks {
  CfOptimizerCallback objective;
  CfOptimizerCallback gradient;
  CfOptimizerCallback hessian;
} CfOptimizerCallbacks;

// CfOptimizerProblem::flags: a start outside the bounds fails the run with
// CLUSTFIT_OPT_BAD_PROBLEM; when clear, the start is projected onto the bounds.
#define CLUSTFIT_OPT_PROBLEM_STRICT_START 0x1

// The problem. setProblem copies the vectors; the record need not outlive the call.
typedef struct CfOptimizerProblem {
  int32_t parameterCount;  // k >= 1
  const double* lower;     // k lower bounds, or none for -DBL_MAX; -infinity counts as -DBL_MAX
  const double* upper;     // k upper bounds, or none for DBL_MAX; infinity counts as DBL_MAX
  const double* start;     // k start values
  int32_t flags;           // CLUSTFIT_OPT_PROBLEM_*
  // 1: the gradient callback may be called. Needed only when no Hessian callback is used.
  int32_t gradientAvailable;
  // 1: second derivatives come from the Hessian callback. 0 (or no Hessian callback): from
  // forward differences of the gradient callback with the step numbers[DIFFERENCE_STEP],
  // k + 1 gradient callbacks per Hessian.
  int32_t hessianAvailable;
  void* backReference;  // first argument of every callback
} CfOptimizerProblem;

// CfOptimizerControl::optionWord: a failed evaluation at a trial point of the step halving
// counts as no decrease and the step is halved again; when clear it ends the run with
// CLUSTFIT_OPT_EVALUATION_FAILED.
#define CLUSTFIT_OPT_OPTION_HALVE_ON_FAILURE 0x2

// Indices of CfOptimizerControl::numbers. An entry that is not finite and positive acts as its
// default (in parentheses).
// Relative gradient tolerance (settings reals[7]; 1e-7). The relative gradient is
//   max |p_i| max(|x_i|, 1) / max(|f|, typical objective)
// over the parameters not held at a bound, with p_i = x_i - P_i(x_i - g_i) and P_i the
// projection onto [lower_i, upper_i] (p_i = g_i away from the bounds).
#define CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE 0
// Relative function-change tolerance (settings reals[4]; sqrt(2 DBL_EPSILON)).
#define CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE 1
// Relative step of the difference Hessian: h_j = step max(|x_j|, 1) (1e-6).
#define CLUSTFIT_OPT_NUM_DIFFERENCE_STEP 2
// First ridge, as a multiple of max |H_ii| over the free parameters (1e-6).
#define CLUSTFIT_OPT_NUM_RIDGE_START 3
// Factor by which the ridge grows until the Hessian factors (10).
#define CLUSTFIT_OPT_NUM_RIDGE_GROWTH 4
// Typical magnitude of the objective: the floor of |f| in both relative criteria (1).
#define CLUSTFIT_OPT_NUM_TYPICAL_OBJECTIVE 5
// Relative bound tolerance (sqrt(DBL_EPSILON)): a parameter within
// min(tolerance max(|bound|, 1), max_i |p_i|) of a bound, whose gradient points out of the
// feasible region, is held at that bound for the iteration.
#define CLUSTFIT_OPT_NUM_BOUND_TOLERANCE 10
#define CLUSTFIT_OPT_NUM_COUNT 12  // entries 6 to 9 and 11 are reserved (0)

// Settings read by run and covariance. reset restores the defaults given here; applySettings
// overwrites iterationLimit, halvingLimit and the two tolerances; the caller may change any
// field between the operations.
typedef struct CfOptimizerControl {
  int32_t optionWord;      // CLUSTFIT_OPT_OPTION_*; 0
  int32_t iterationLimit;  // Newton steps per run (settings integers[0]; 200); < 0 acts as 0
  int32_t halvingLimit;    // halvings after a full step (settings integers[1]; 30); < 0 acts as 0
  // How the covariance of the estimates is formed: 8, the inverse Hessian of the objective
  // (the only method). Default 8.
  int32_t covarianceMethod;
  // What the objective is: 2, a negative log likelihood (covariance H^-1); 1, minus twice a
  // log likelihood (covariance 2 H^-1). Default 2.
  int32_t objectiveKind;
  int32_t reserved;
  double numbers[CLUSTFIT_OPT_NUM_COUNT];  // CLUSTFIT_OPT_NUM_*
} CfOptimizerControl;

// Counters; the caller may zero them. The optimizer counts its own callback calls, steps and
// halvings; `evaluations` is the caller's, incremented by its callbacks.
typedef struct CfOptimizerCounters {
  int64_t evaluations;
  int64_t objectiveCalls;
  int64_t gradientCalls;
  int64_t hessianCalls;
  int32_t iterations;        // Newton steps tried, over all runs since the last zeroing
  int32_t halvings;          // halvings over all steps
  int32_t ridgedIterations;  // steps that needed a ridge
  int32_t reserved;
} CfOptimizerCounters;

// Outcome of the latest run and covariance request.
typedef struct CfOptimizerResult {
  // Written by every callback; after run, f at the optimizer's parameters (when evaluated).
  double objective;
  double relativeGradient;  // at the parameters, after run (missing when not evaluated)
  int32_t runCode;          // code of the latest run
  int32_t iterations;       // Newton steps tried by the latest run
  int32_t heldAtBounds;     // parameters held at a bound at the parameters, after run
  int32_t matrixMode;       // mode of the last covariance request if it succeeded, else 0
  // k(k+1)/2 doubles, lower triangle by rows (element (i, j), j <= i, at i(i+1)/2 + j): the
  // matrix of the last successful covariance request. Owned by the optimizer.
  double* matrix;
} CfOptimizerResult;

// The evaluation in progress: set by the optimizer before every callback, except `objective`,
// which the callback writes.
typedef struct CfOptimizerTrace {
  double objective;
  double stepFactor;  // t of the trial point x + t d (1 at the iterate itself)
  double ridge;       // ridge of the current step
  // The Newton step the evaluation belongs to: 0 at the start point, n at the trial points of
  // step n and at the iterate that step produces.
  int32_t iteration;
  int32_t halvings;  // halvings before this trial point (0 at an iterate)
} CfOptimizerTrace;

typedef struct CfOptimizer CfOptimizer;
struct CfOptimizer {
  // Forgets the problem, results and callbacks, restores the default control and zeroes the
  // counters. Buffers are kept for reuse. Gives 0.
  int32_t (*reset)(CfOptimizer* optimizer);
  // Installs the callbacks and the problem, (re)allocates the buffers and sets the parameters
  // to the start. Gives 0; CLUSTFIT_HOST_INVALID for k < 1, a bound that is missing or NaN, a
  // start that is not finite, lower > upper, no objective callback or no second-order source;
  // CLUSTFIT_HOST_NO_MEMORY. On failure no problem is set. Callbacks are never called here.
  int32_t (*setProblem)(CfOptimizer* optimizer,
                        const CfOptimizerProblem* problem,
                        const CfOptimizerCallbacks* callbacks);
  // Takes iterationLimit from integers[0], halvingLimit from integers[1], the function-change
  // tolerance from reals[4] and the gradient tolerance from reals[7]; a value that is missing,
  // not finite or not positive selects the default. Other words are ignored. A null record
  // restores those defaults. Gives 0.
  int32_t (*applySettings)(CfOptimizer* optimizer, const CfOptimizerSettings* settings);
  // Minimises from the current parameters (the start after setProblem, projected onto the
  // bounds) and gives a CLUSTFIT_OPT_* code. The run starts with one Hessian evaluation at the
  // start point. With the Hessian callback, each iteration then calls it once at the full step
  // P(x + d): when the objective decreased there, that point is the next iterate and its f,
  // gradient and Hessian are already in hand. Otherwise the step is halved with objective
  // callbacks at P(x + t d), t = 1/2, 1/4, ..., until the objective decreases, and the Hessian
  // callback is called once at the accepted point. A run of n iterations whose full steps
  // all decrease makes n + 1 Hessian callbacks and no objective callback; the gradient
  // callback is never called. Without the Hessian callback (difference Hessians) every trial
  // point takes an objective callback and every accepted point one Hessian evaluation.
  int32_t (*run)(CfOptimizer* optimizer);
  // Leaves in result->matrix, for mode 1, the Hessian at the parameters, or for mode 2 the
  // covariance of the estimates (its inverse, times 2 for objectiveKind 1; all parameters,
  // held or not). Reuses the Hessian of the last evaluation when it was made at exactly the
  // parameters, else takes one Hessian evaluation there. Gives 0 or CLUSTFIT_OPT_COV_*.
  int32_t (*covariance)(CfOptimizer* optimizer, int32_t mode);
  // Frees the optimizer and its buffers.
  void (*release)(CfOptimizer* optimizer);

  CfOptimizerControl control;
  CfOptimizerCounters counters;
  CfOptimizerResult* result;  // never null
  CfOptimizerTrace* trace;    // never null
  int32_t parameterCount;     // k of the problem set, 0 without one
  // The buffers below have k (gradient: k; hessian: k(k+1)/2, lower triangle by rows)
  // doubles, stay valid until the next setProblem, and are owned by the optimizer.
  double* parameters;  // the current point: the start, then the last accepted point
  double* gradient;    // filled by the gradient and Hessian callbacks
  double* hessian;     // filled by the Hessian callback
};

typedef struct CfOptimizerExtension CfOptimizerExtension;
struct CfOptimizerExtension {
  void (*release)(CfOptimizerExtension* extension);
  // A new optimizer in its reset state, or none when memory is short. Optimizers stay usable
  // after the extension is released.
  CfOptimizer* (*createOptimizer)(CfOptimizerExtension* extension);
};

#ifdef __cplusplus
}  // extern "C"
#endif
