// Projected Newton-Raphson within simple bounds (Bertsekas, "Projected Newton methods for
// optimization problems with simple constraints", SIAM J. Control Optim. 20 (1982) 221-246):
// parameters near a bound whose gradient points outward are held there, the free ones take a
// Newton step from a Cholesky factorization of their Hessian (ridged until it factors), and
// the projected step is halved until the objective decreases. Runs on the caller's thread,
// which may have floating-point traps enabled: nothing here may overflow, divide by zero or
// compare a NaN, so values from callbacks are screened by their bits before any arithmetic.
#include "hostkernel/optimizer_extension.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "include/clustfit/ext_optimizer.h"
#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

constexpr int32_t kDefaultIterationLimit = 200;
constexpr int32_t kDefaultHalvingLimit = 30;
constexpr int32_t kCovarianceFromHessian = 8;
constexpr int32_t kNegativeLogLikelihood = 2;
constexpr int32_t kMinusTwiceLogLikelihood = 1;
constexpr double kDefaultGradientTolerance = 1e-7;
constexpr double kDefaultFunctionTolerance = 2.107342425544702e-8;  // sqrt(2 DBL_EPSILON)
constexpr double kDefaultDifferenceStep = 1e-6;
constexpr double kDefaultRidgeStart = 1e-6;
constexpr double kDefaultRidgeGrowth = 10.0;
constexpr double kDefaultTypicalObjective = 1.0;
constexpr double kDefaultBoundTolerance = 1.4901161193847656e-8;  // sqrt(DBL_EPSILON)
// Sixty growths by 10 span sixty decades above the first ridge: beyond the Gershgorin bound of
// any Hessian whose entries are not wildly out of scale with its diagonal.
constexpr int32_t kMaxRidgeAttempts = 60;
// Geometric bisections between the last ridge that failed and the first that factored.
constexpr int32_t kRidgeBisections = 4;
// A Cholesky pivot must exceed this many rounding units of its diagonal: smaller pivots are
// indistinguishable from zero after m eliminations and would give a meaningless step.
constexpr double kPivotRoundingUnits = 4.0;

bool isFiniteValue(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return ((bits >> 52) & 0x7FF) != 0x7FF;
}

bool allFinite(const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!isFiniteValue(values[i])) return false;
  }
  return true;
}

double positiveOr(double value, double fallback) {
  return isFiniteValue(value) && value > 0 ? value : fallback;
}

// high - low for high >= low, saturating at DBL_MAX instead of overflowing.
double distance(double high, double low) {
  if (low < 0 && high > 0 && high > DBL_MAX + low) return DBL_MAX;
  return high - low;
}

// a / b for a >= 0, b > 0, saturating at DBL_MAX.
double cappedRatio(double a, double b) {
  if (b < 1 && a > DBL_MAX * b) return DBL_MAX;
  return a / b;
}

size_t packedIndex(size_t i, size_t j) { return i * (i + 1) / 2 + j; }

// In-place Cholesky A = L L' of the dense m x m row-major matrix a (lower triangle read and
// written) after adding ridge to the diagonal; false when a pivot is not clearly positive.
bool choleskyFactor(double* a, size_t m, double ridge) {
  const double roundoff = kPivotRoundingUnits * static_cast<double>(m) * DBL_EPSILON;
  for (size_t j = 0; j < m; ++j) {
    // The pivot is measured against |a_jj| + ridge, not |a_jj + ridge|: a ridge that just
    // cancels a negative diagonal leaves rounding noise, not a usable pivot.
    const double magnitude = fabs(a[j * m + j]) + ridge;
    double pivot = a[j * m + j] + ridge;
    for (size_t k = 0; k < j; ++k) pivot -= a[j * m + k] * a[j * m + k];
    if (!(pivot > roundoff * magnitude) || !(pivot > 0)) return false;
    const double root = sqrt(pivot);
    a[j * m + j] = root;
    for (size_t i = j + 1; i < m; ++i) {
      double sum = a[i * m + j];
      for (size_t k = 0; k < j; ++k) sum -= a[i * m + k] * a[j * m + k];
      a[i * m + j] = sum / root;
    }
  }
  return true;
}

// Solves L L' x = b in place with the factor of choleskyFactor.
void choleskySolve(const double* l, size_t m, double* b) {
  for (size_t i = 0; i < m; ++i) {
    double sum = b[i];
    for (size_t k = 0; k < i; ++k) sum -= l[i * m + k] * b[k];
    b[i] = sum / l[i * m + i];
  }
  for (size_t i = m; i-- > 0;) {
    double sum = b[i];
    for (size_t k = i + 1; k < m; ++k) sum -= l[k * m + i] * b[k];
    b[i] = sum / l[i * m + i];
  }
}

struct OptimizerState {
  CfOptimizerCallbacks callbacks{};
  void* backReference = nullptr;
  bool hasProblem = false;
  bool strictStart = false;
  bool useHessianCallback = false;
  size_t k = 0;
  std::vector<double> lower, upper, parameters, gradient, hessian, matrix;
  // The evaluation at the iterate: objective, gradient and packed Hessian, and its point.
  double f = 0;
  std::vector<double> g, h, evaluatedAt;
  bool evaluationValid = false;
  // Work: trial point, full step, dense matrix, held flags, free indices.
  std::vector<double> trial, step, dense, rhs;
  std::vector<char> held;
  std::vector<size_t> freeIndex;
};

struct OptimizerObject {
  CfOptimizer api;  // first member: the record handed out
  CfOptimizerResult result;
  CfOptimizerTrace trace;
  OptimizerState* state;
};

OptimizerObject& objectOf(CfOptimizer* optimizer) {
  return *reinterpret_cast<OptimizerObject*>(optimizer);
}

// The tolerances and limits of one run, with unusable entries replaced by their defaults.
struct RunSettings {
  int32_t iterationLimit;
  int32_t halvingLimit;
  bool halveOnFailure;
  double gradientTolerance, functionTolerance, differenceStep, ridgeStart, ridgeGrowth;
  double typicalObjective, boundTolerance;
};

RunSettings runSettings(const CfOptimizerControl& control) {
  RunSettings s;
  s.iterationLimit = std::max(control.iterationLimit, 0);
  s.halvingLimit = std::max(control.halvingLimit, 0);
  s.halveOnFailure = (control.optionWord & CLUSTFIT_OPT_OPTION_HALVE_ON_FAILURE) != 0;
  const double* n = control.numbers;
  s.gradientTolerance =
      positiveOr(n[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE], kDefaultGradientTolerance);
  s.functionTolerance =
      positiveOr(n[CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE], kDefaultFunctionTolerance);
  s.differenceStep = positiveOr(n[CLUSTFIT_OPT_NUM_DIFFERENCE_STEP], kDefaultDifferenceStep);
  s.ridgeStart = positiveOr(n[CLUSTFIT_OPT_NUM_RIDGE_START], kDefaultRidgeStart);
  s.ridgeGrowth = positiveOr(n[CLUSTFIT_OPT_NUM_RIDGE_GROWTH], kDefaultRidgeGrowth);
  if (s.ridgeGrowth <= 1) s.ridgeGrowth = kDefaultRidgeGrowth;
  s.typicalObjective = positiveOr(n[CLUSTFIT_OPT_NUM_TYPICAL_OBJECTIVE], kDefaultTypicalObjective);
  s.boundTolerance = positiveOr(n[CLUSTFIT_OPT_NUM_BOUND_TOLERANCE], kDefaultBoundTolerance);
  return s;
}

void restoreDefaults(CfOptimizerControl& control) {
  control = CfOptimizerControl{};
  control.iterationLimit = kDefaultIterationLimit;
  control.halvingLimit = kDefaultHalvingLimit;
  control.covarianceMethod = kCovarianceFromHessian;
  control.objectiveKind = kNegativeLogLikelihood;
  control.numbers[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE] = kDefaultGradientTolerance;
  control.numbers[CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE] = kDefaultFunctionTolerance;
  control.numbers[CLUSTFIT_OPT_NUM_DIFFERENCE_STEP] = kDefaultDifferenceStep;
  control.numbers[CLUSTFIT_OPT_NUM_RIDGE_START] = kDefaultRidgeStart;
  control.numbers[CLUSTFIT_OPT_NUM_RIDGE_GROWTH] = kDefaultRidgeGrowth;
  control.numbers[CLUSTFIT_OPT_NUM_TYPICAL_OBJECTIVE] = kDefaultTypicalObjective;
  control.numbers[CLUSTFIT_OPT_NUM_BOUND_TOLERANCE] = kDefaultBoundTolerance;
}

void clearResult(OptimizerObject& object) {
  object.result.objective = missingValue();
  object.result.relativeGradient = missingValue();
  object.result.runCode = 0;
  object.result.iterations = 0;
  object.result.heldAtBounds = 0;
  object.result.matrixMode = 0;
  object.trace = CfOptimizerTrace{};
  object.trace.objective = missingValue();
}

// Points the public record at the state's buffers (they move when a vector grows).
void publishBuffers(OptimizerObject& object) {
  OptimizerState& s = *object.state;
  object.api.parameterCount = s.hasProblem ? static_cast<int32_t>(s.k) : 0;
  object.api.parameters = s.parameters.data();
  object.api.gradient = s.gradient.data();
  object.api.hessian = s.hessian.data();
  object.result.matrix = s.matrix.data();
}

// Calls one callback at x after clearing the objective slots; true when it gave 0 and a
// finite objective.
bool callAt(OptimizerObject& object, CfOptimizerCallback callback, const double* x) {
  object.result.objective = missingValue();
  object.trace.objective = missingValue();
  const int32_t status = callback(object.state->backReference, x);
  return status == 0 && isFiniteValue(object.result.objective);
}

bool evaluateObjective(OptimizerObject& object, const double* x, double* f) {
  ++object.api.counters.objectiveCalls;
  if (!callAt(object, object.state->callbacks.objective, x)) return false;
  *f = object.result.objective;
  return true;
}

// Forward differences of the gradient callback, column j from x + h_j e_j (or x - h_j e_j
// when the upper bound leaves no room), symmetrized: H = (D + D') / 2.
bool differenceHessian(OptimizerObject& object, const double* x, double step) {
  OptimizerState& s = *object.state;
  const size_t k = s.k;
  ++object.api.counters.gradientCalls;
  if (!callAt(object, s.callbacks.gradient, x) || !allFinite(s.gradient.data(), k)) return false;
  const double f0 = object.result.objective;
  s.g.assign(s.gradient.begin(), s.gradient.begin() + k);
  std::copy(x, x + k, s.trial.begin());
  for (size_t j = 0; j < k; ++j) {
    const double h = step * std::max(fabs(x[j]), 1.0);
    if (distance(s.upper[j], x[j]) >= h) {
      s.trial[j] = x[j] + h;
    } else if (distance(x[j], s.lower[j]) >= h) {
      s.trial[j] = x[j] - h;
    } else {
      s.trial[j] =
          distance(s.upper[j], x[j]) >= distance(x[j], s.lower[j]) ? s.upper[j] : s.lower[j];
    }
    // The step actually taken, exact in floating point, is the divisor.
    const double taken = s.trial[j] - x[j];
    ++object.api.counters.gradientCalls;
    if (!callAt(object, s.callbacks.gradient, s.trial.data()) || !allFinite(s.gradient.data(), k)) {
      return false;
    }
    for (size_t i = 0; i < k; ++i) {
      s.dense[i * k + j] = taken == 0 ? 0 : (s.gradient[i] - s.g[i]) / taken;
    }
    s.trial[j] = x[j];
  }
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      s.h[packedIndex(i, j)] = 0.5 * (s.dense[i * k + j] + s.dense[j * k + i]);
    }
  }
  std::copy(s.g.begin(), s.g.end(), s.gradient.begin());
  std::copy(s.h.begin(), s.h.end(), s.hessian.begin());
  object.result.objective = f0;
  object.trace.objective = f0;
  s.f = f0;
  return allFinite(s.h.data(), s.h.size());
}

// Objective, gradient and Hessian at x into the state's f, g and h (one Hessian callback).
bool evaluateSecondOrder(OptimizerObject& object, const double* x, double step) {
  OptimizerState& s = *object.state;
  s.evaluationValid = false;
  bool ok;
  if (s.useHessianCallback) {
    ++object.api.counters.hessianCalls;
    ok = callAt(object, s.callbacks.hessian, x) && allFinite(s.gradient.data(), s.k) &&
         allFinite(s.hessian.data(), s.h.size());
    if (ok) {
      s.f = object.result.objective;
      std::copy(s.gradient.begin(), s.gradient.begin() + s.k, s.g.begin());
      std::copy(s.hessian.begin(), s.hessian.begin() + s.h.size(), s.h.begin());
    }
  } else {
    ok = differenceHessian(object, x, step);
  }
  if (!ok) return false;
  std::copy(x, x + s.k, s.evaluatedAt.begin());
  s.evaluationValid = true;
  return true;
}

struct Stationarity {
  double relativeGradient;
  int32_t heldCount;
};

// Marks the held parameters (the epsilon-active set of the projected Newton method) and gives
// the relative gradient over the others.
Stationarity classifyParameters(OptimizerState& s, const RunSettings& settings) {
  const size_t k = s.k;
  const double* x = s.parameters.data();
  double largest = 0;  // max |x_i - P_i(x_i - g_i)|
  for (size_t i = 0; i < k; ++i) {
    double p = 0;
    if (s.g[i] > 0) p = std::min(s.g[i], distance(x[i], s.lower[i]));
    if (s.g[i] < 0) p = std::min(-s.g[i], distance(s.upper[i], x[i]));
    largest = std::max(largest, p);
  }
  const double scale = std::max(fabs(s.f), settings.typicalObjective);
  Stationarity out{0, 0};
  for (size_t i = 0; i < k; ++i) {
    const double toLower = distance(x[i], s.lower[i]);
    const double toUpper = distance(s.upper[i], x[i]);
    const double lowerBand =
        std::min(settings.boundTolerance * std::max(fabs(s.lower[i]), 1.0), largest);
    const double upperBand =
        std::min(settings.boundTolerance * std::max(fabs(s.upper[i]), 1.0), largest);
    s.held[i] = (s.g[i] > 0 && toLower <= lowerBand) || (s.g[i] < 0 && toUpper <= upperBand);
    if (s.held[i]) {
      ++out.heldCount;
      continue;
    }
    const double p = s.g[i] > 0 ? std::min(s.g[i], toLower) : std::min(-s.g[i], toUpper);
    const double magnitude = std::max(fabs(x[i]), 1.0);
    const double term = cappedRatio(p, scale);
    const double relative = term > DBL_MAX / magnitude ? DBL_MAX : term * magnitude;
    out.relativeGradient = std::max(out.relativeGradient, relative);
  }
  return out;
}

// Newton step of the free parameters into s.step (held ones: 0), from (H_FF + ridge I) d =
// -g_F; gives the ridge used, or a negative value when no ridge made H_FF factor. When H_FF
// does not factor, the smallest ridge found that does exceeds -lambda_min, and twice that
// ridge keeps every eigenvalue of H_FF + ridge I at least |lambda_min|, so the step stays of
// the size the curvature allows instead of exploding along a near-null direction.
double newtonStep(OptimizerState& s, const RunSettings& settings) {
  s.freeIndex.clear();
  for (size_t i = 0; i < s.k; ++i) {
    s.step[i] = 0;
    if (!s.held[i]) s.freeIndex.push_back(i);
  }
  const size_t m = s.freeIndex.size();
  double largestDiagonal = 0;
  for (size_t r = 0; r < m; ++r) {
    const size_t i = s.freeIndex[r];
    largestDiagonal = std::max(largestDiagonal, fabs(s.h[packedIndex(i, i)]));
  }
  auto factorWith = [&s, m](double ridge) {
    for (size_t r = 0; r < m; ++r) {
      for (size_t c = 0; c <= r; ++c) {
        const size_t i = s.freeIndex[r];
        const size_t j = s.freeIndex[c];
        s.dense[r * m + c] = i >= j ? s.h[packedIndex(i, j)] : s.h[packedIndex(j, i)];
      }
    }
    return choleskyFactor(s.dense.data(), m, ridge);
  };
  double ridge = 0;
  double failed = 0;  // largest ridge known not to factor
  for (int32_t attempt = 0; attempt <= kMaxRidgeAttempts; ++attempt) {
    if (factorWith(ridge)) break;
    failed = ridge;
    if (ridge == 0) {
      ridge = settings.ridgeStart * (largestDiagonal > 0 ? largestDiagonal : 1.0);
    } else if (ridge > DBL_MAX / (2 * settings.ridgeGrowth)) {
      return -1;
    } else {
      ridge *= settings.ridgeGrowth;
    }
    if (attempt == kMaxRidgeAttempts) return -1;
  }
  if (ridge > 0) {
    // The growth factor brackets -lambda_min only coarsely; narrow the bracket geometrically.
    for (int32_t i = 0; i < kRidgeBisections && failed > 0; ++i) {
      const double middle = sqrt(failed) * sqrt(ridge);
      if (factorWith(middle)) {
        ridge = middle;
      } else {
        failed = middle;
      }
    }
    ridge *= 2;
    if (!factorWith(ridge)) return -1;
  }
  for (size_t r = 0; r < m; ++r) s.rhs[r] = -s.g[s.freeIndex[r]];
  choleskySolve(s.dense.data(), m, s.rhs.data());
  for (size_t r = 0; r < m; ++r) s.step[s.freeIndex[r]] = s.rhs[r];
  return ridge;
}

struct TrialPoint {
  bool moved;    // differs from the iterate
  bool clipped;  // a free parameter stopped at a bound
};

// trial = P(x + t d) for the free parameters; held ones move the fraction t onto their bound.
TrialPoint buildTrial(OptimizerState& s, double t) {
  TrialPoint out{false, false};
  const double* x = s.parameters.data();
  for (size_t i = 0; i < s.k; ++i) {
    double value = x[i];
    if (s.held[i]) {
      const double bound = s.g[i] > 0 ? s.lower[i] : s.upper[i];
      value = x[i] + t * (bound - x[i]);
    } else if (s.step[i] > 0) {
      const double move = t * s.step[i];
      const double room = distance(s.upper[i], x[i]);
      out.clipped = out.clipped || move >= room;
      value = move >= room ? s.upper[i] : x[i] + move;
    } else if (s.step[i] < 0) {
      const double move = -t * s.step[i];
      const double room = distance(x[i], s.lower[i]);
      out.clipped = out.clipped || move >= room;
      value = move >= room ? s.lower[i] : x[i] - move;
    }
    s.trial[i] = value;
    out.moved = out.moved || value != x[i];
  }
  return out;
}

// Brings the current parameters within the bounds; false when the start must not move.
bool prepareStart(OptimizerState& s) {
  for (size_t i = 0; i < s.k; ++i) {
    double& x = s.parameters[i];
    const double inside = std::clamp(x, s.lower[i], s.upper[i]);
    if (inside != x && s.strictStart) return false;
    x = inside;
  }
  return true;
}

enum class HalvingOutcome { kAccepted, kNoDecrease, kEvaluationFailed };

struct HalvingResult {
  HalvingOutcome outcome;
  double f;   // objective at the accepted trial point, left in s.trial
  bool full;  // the accepted point is the whole step, nowhere clipped at a bound
  // The accepted point's f, g and H are already in s (the whole step through the Hessian
  // callback); false when the accepted point still needs its second-order evaluation.
  bool derivatives;
  // The accepted whole step gave a non-finite gradient or Hessian entry.
  bool derivativesFailed;
};

// The whole step through the Hessian callback: f, g and H at the trial point in one pass.
// On a decrease with finite derivatives they become the state's evaluation at the new
// iterate; otherwise the state's f, g and H at the iterate are left as they were.
enum class FullStepOutcome { kDecrease, kDecreaseWithoutDerivatives, kNoDecrease, kFailed };

FullStepOutcome evaluateFullStep(OptimizerObject& object, double* f) {
  OptimizerState& s = *object.state;
  ++object.api.counters.hessianCalls;
  if (!callAt(object, s.callbacks.hessian, s.trial.data())) return FullStepOutcome::kFailed;
  *f = object.result.objective;
  if (!(*f < s.f)) return FullStepOutcome::kNoDecrease;
  if (!allFinite(s.gradient.data(), s.k) || !allFinite(s.hessian.data(), s.h.size())) {
    s.evaluationValid = false;
    return FullStepOutcome::kDecreaseWithoutDerivatives;
  }
  s.f = *f;
  std::copy(s.gradient.begin(), s.gradient.begin() + s.k, s.g.begin());
  std::copy(s.hessian.begin(), s.hessian.begin() + s.h.size(), s.h.begin());
  std::copy(s.trial.begin(), s.trial.end(), s.evaluatedAt.begin());
  s.evaluationValid = true;
  return FullStepOutcome::kDecrease;
}

// Trials P(x + t d), t = 1, 1/2, ..., until one lowers the objective; a failed evaluation
// counts as no decrease when the option word allows it. With the Hessian callback the whole
// step is evaluated by it, so that an accepted whole step needs no further pass; the halved
// trials are objective-only. The state's f, g and H stay those of the iterate until a trial
// is accepted.
HalvingResult halveStep(OptimizerObject& object, const RunSettings& settings) {
  OptimizerState& s = *object.state;
  const HalvingResult noDecrease{HalvingOutcome::kNoDecrease, 0, false, false, false};
  const HalvingResult failed{HalvingOutcome::kEvaluationFailed, 0, false, false, false};
  double t = 1;
  for (int32_t halving = 0; halving <= settings.halvingLimit; ++halving) {
    const TrialPoint trial = buildTrial(s, t);
    if (!trial.moved) break;
    object.trace.halvings = halving;
    object.trace.stepFactor = t;
    const bool full = halving == 0 && !trial.clipped;
    double f = 0;
    if (halving == 0 && s.useHessianCallback) {
      switch (evaluateFullStep(object, &f)) {
        case FullStepOutcome::kDecrease:
          return HalvingResult{HalvingOutcome::kAccepted, f, full, true, false};
        case FullStepOutcome::kDecreaseWithoutDerivatives:
          return HalvingResult{HalvingOutcome::kAccepted, f, full, false, true};
        case FullStepOutcome::kNoDecrease:
          break;
        case FullStepOutcome::kFailed:
          if (!settings.halveOnFailure) return failed;
          break;
      }
    } else if (evaluateObjective(object, s.trial.data(), &f)) {
      if (f < s.f) return HalvingResult{HalvingOutcome::kAccepted, f, full, false, false};
    } else if (!settings.halveOnFailure) {
      return failed;
    }
    if (halving == settings.halvingLimit) break;
    ++object.api.counters.halvings;
    t *= 0.5;
  }
  return noDecrease;
}

int32_t finishRun(OptimizerObject& object, int32_t code, int32_t iterations, Stationarity at) {
  object.result.runCode = code;
  object.result.iterations = iterations;
  object.result.heldAtBounds = at.heldCount;
  object.result.relativeGradient = at.relativeGradient;
  object.result.objective = object.state->f;
  return code;
}

// The run loop. Every iteration: the convergence tests at the iterate, the Newton direction,
// then the trials t = 1, 1/2, ... (halveStep). An accepted whole step brings the second-order
// evaluation of the new iterate with it; an accepted halved step takes one there. The
// function-change test of a step is applied after the evaluation at the new iterate, so every
// successful return leaves a Hessian made at exactly the final parameters.
int32_t runNewton(OptimizerObject& object) {
  OptimizerState& s = *object.state;
  CfOptimizerTrace& trace = object.trace;
  const RunSettings settings = runSettings(object.api.control);
  const Stationarity none{missingValue(), 0};
  object.result.matrixMode = 0;
  s.f = missingValue();
  if (!s.hasProblem || !prepareStart(s))
    return finishRun(object, CLUSTFIT_OPT_BAD_PROBLEM, 0, none);
  trace = CfOptimizerTrace{};
  trace.stepFactor = 1;
  if (!evaluateSecondOrder(object, s.parameters.data(), settings.differenceStep)) {
    s.f = missingValue();
    return finishRun(object, CLUSTFIT_OPT_START_FAILED, 0, none);
  }
  bool smallChange = false;
  for (int32_t iteration = 0;; ++iteration) {
    const Stationarity at = classifyParameters(s, settings);
    if (at.relativeGradient <= settings.gradientTolerance) {
      const int32_t code =
          at.heldCount > 0 ? CLUSTFIT_OPT_BOUND_CONVERGED : CLUSTFIT_OPT_GRADIENT_CONVERGED;
      return finishRun(object, code, iteration, at);
    }
    if (smallChange) return finishRun(object, CLUSTFIT_OPT_FUNCTION_CONVERGED, iteration, at);
    if (iteration >= settings.iterationLimit) {
      return finishRun(object, CLUSTFIT_OPT_ITERATION_LIMIT, iteration, at);
    }
    const double ridge = newtonStep(s, settings);
    if (ridge < 0) return finishRun(object, CLUSTFIT_OPT_RIDGE_FAILED, iteration, at);
    ++object.api.counters.iterations;
    if (ridge > 0) ++object.api.counters.ridgedIterations;
    trace.iteration = iteration + 1;
    trace.ridge = ridge;
    const double fBefore = s.f;
    const double fScale = std::max(fabs(fBefore), settings.typicalObjective);
    const HalvingResult step = halveStep(object, settings);
    if (step.outcome == HalvingOutcome::kEvaluationFailed) {
      return finishRun(object, CLUSTFIT_OPT_EVALUATION_FAILED, iteration + 1, at);
    }
    if (step.outcome == HalvingOutcome::kNoDecrease) {
      // -g'd is twice the decrease the quadratic model predicts; below the resolution of the
      // objective no decrease can be observed, and x is as good as it gets.
      double predicted = 0;
      for (size_t i = 0; i < s.k; ++i) {
        if (!s.held[i]) predicted -= s.g[i] * s.step[i];
      }
      const bool resolved = ridge == 0 && 0.5 * predicted <= settings.functionTolerance * fScale;
      return finishRun(object,
                       resolved ? CLUSTFIT_OPT_FUNCTION_CONVERGED : CLUSTFIT_OPT_NO_DECREASE,
                       iteration + 1,
                       at);
    }
    // fBefore: an accepted whole step has already made s.f the objective at the new iterate.
    smallChange =
        step.full && ridge == 0 && fBefore - step.f <= settings.functionTolerance * fScale;
    std::copy(s.trial.begin(), s.trial.end(), s.parameters.begin());
    trace.halvings = 0;
    trace.stepFactor = 1;
    if (step.derivatives) continue;
    if (step.derivativesFailed ||
        !evaluateSecondOrder(object, s.parameters.data(), settings.differenceStep)) {
      s.f = step.f;
      return finishRun(object, CLUSTFIT_OPT_EVALUATION_FAILED, iteration + 1, none);
    }
  }
}

// Inverse of the packed k x k matrix h through its Cholesky factor, times factor, packed
// into out; false when h is not positive definite.
bool packedInverse(
    const std::vector<double>& h, size_t k, double factor, double* dense, double* out) {
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j <= i; ++j) dense[i * k + j] = h[packedIndex(i, j)];
  }
  if (!choleskyFactor(dense, k, 0)) return false;
  // Overwrite L by L^-1 (lower triangular), column by column from the left.
  for (size_t j = 0; j < k; ++j) {
    dense[j * k + j] = 1 / dense[j * k + j];
    for (size_t i = j + 1; i < k; ++i) {
      double sum = 0;
      for (size_t m = j; m < i; ++m) sum -= dense[i * k + m] * dense[m * k + j];
      dense[i * k + j] = sum / dense[i * k + i];
    }
  }
  // H^-1 = L^-T L^-1: element (i, j), j <= i, sums over rows m >= i.
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double sum = 0;
      for (size_t m = i; m < k; ++m) sum += dense[m * k + i] * dense[m * k + j];
      out[packedIndex(i, j)] = factor * sum;
    }
  }
  return true;
}

int32_t covarianceOf(OptimizerObject& object, int32_t mode) {
  OptimizerState& s = *object.state;
  const CfOptimizerControl& control = object.api.control;
  object.result.matrixMode = 0;
  if (!s.hasProblem || (mode != CLUSTFIT_OPT_COV_HESSIAN && mode != CLUSTFIT_OPT_COV_INVERSE)) {
    return CLUSTFIT_OPT_COV_BAD_REQUEST;
  }
  if (control.covarianceMethod != kCovarianceFromHessian ||
      (control.objectiveKind != kNegativeLogLikelihood &&
       control.objectiveKind != kMinusTwiceLogLikelihood)) {
    return CLUSTFIT_OPT_COV_BAD_SETTING;
  }
  const bool current = s.evaluationValid &&
                       std::equal(s.evaluatedAt.begin(), s.evaluatedAt.end(), s.parameters.begin());
  if (!current) {
    const RunSettings settings = runSettings(control);
    if (!evaluateSecondOrder(object, s.parameters.data(), settings.differenceStep)) {
      return CLUSTFIT_OPT_COV_EVALUATION_FAILED;
    }
  }
  if (mode == CLUSTFIT_OPT_COV_HESSIAN) {
    std::copy(s.h.begin(), s.h.end(), s.matrix.begin());
  } else {
    const double factor = control.objectiveKind == kMinusTwiceLogLikelihood ? 2.0 : 1.0;
    if (!packedInverse(s.h, s.k, factor, s.dense.data(), s.matrix.data())) {
      return CLUSTFIT_OPT_COV_NOT_POSITIVE;
    }
  }
  object.result.matrixMode = mode;
  return 0;
}

bool validBound(double value) { return !isMissing(value) && !isnan(value); }

int32_t installProblem(OptimizerObject& object,
                       const CfOptimizerProblem& problem,
                       const CfOptimizerCallbacks& callbacks) {
  OptimizerState& s = *object.state;
  const int32_t k = problem.parameterCount;
  const bool hessianSource = problem.hessianAvailable == 1 && callbacks.hessian != nullptr;
  const bool gradientSource = problem.gradientAvailable == 1 && callbacks.gradient != nullptr;
  if (k < 1 || problem.start == nullptr || callbacks.objective == nullptr ||
      (!hessianSource && !gradientSource)) {
    return CLUSTFIT_HOST_INVALID;
  }
  const size_t n = static_cast<size_t>(k);
  const size_t packed = n * (n + 1) / 2;
  s.lower.assign(n, -DBL_MAX);
  s.upper.assign(n, DBL_MAX);
  for (size_t i = 0; i < n; ++i) {
    if (problem.lower != nullptr) {
      if (!validBound(problem.lower[i])) return CLUSTFIT_HOST_INVALID;
      s.lower[i] = std::max(problem.lower[i], -DBL_MAX);
    }
    if (problem.upper != nullptr) {
      if (!validBound(problem.upper[i])) return CLUSTFIT_HOST_INVALID;
      s.upper[i] = std::min(problem.upper[i], DBL_MAX);
    }
    if (s.lower[i] > s.upper[i] || !isFiniteValue(problem.start[i])) return CLUSTFIT_HOST_INVALID;
  }
  s.parameters.assign(problem.start, problem.start + n);
  s.gradient.assign(n, 0);
  s.hessian.assign(packed, 0);
  s.matrix.assign(packed, 0);
  s.g.assign(n, 0);
  s.h.assign(packed, 0);
  s.evaluatedAt.assign(n, 0);
  s.trial.assign(n, 0);
  s.step.assign(n, 0);
  s.rhs.assign(n, 0);
  s.dense.assign(n * n, 0);
  s.held.assign(n, 0);
  s.freeIndex.reserve(n);
  s.k = n;
  s.callbacks = callbacks;
  s.backReference = problem.backReference;
  s.strictStart = (problem.flags & CLUSTFIT_OPT_PROBLEM_STRICT_START) != 0;
  s.useHessianCallback = hessianSource;
  s.evaluationValid = false;
  s.hasProblem = true;
  return 0;
}

int32_t optimizerReset(CfOptimizer* optimizer) {
  OptimizerObject& object = objectOf(optimizer);
  OptimizerState& s = *object.state;
  s.hasProblem = false;
  s.evaluationValid = false;
  s.callbacks = CfOptimizerCallbacks{};
  s.backReference = nullptr;
  restoreDefaults(object.api.control);
  object.api.counters = CfOptimizerCounters{};
  clearResult(object);
  publishBuffers(object);
  return 0;
}

int32_t optimizerSetProblem(CfOptimizer* optimizer,
                            const CfOptimizerProblem* problem,
                            const CfOptimizerCallbacks* callbacks) {
  OptimizerObject& object = objectOf(optimizer);
  object.state->hasProblem = false;
  clearResult(object);
  int32_t status = CLUSTFIT_HOST_INVALID;
  if (problem != nullptr && callbacks != nullptr) {
    try {
      status = installProblem(object, *problem, *callbacks);
    } catch (const std::bad_alloc&) {
      status = CLUSTFIT_HOST_NO_MEMORY;
    } catch (...) {
      status = CLUSTFIT_HOST_INVALID;
    }
    if (status != 0) object.state->hasProblem = false;
  }
  publishBuffers(object);
  return status;
}

int32_t optimizerApplySettings(CfOptimizer* optimizer, const CfOptimizerSettings* settings) {
  CfOptimizerControl& control = objectOf(optimizer).api.control;
  control.iterationLimit = kDefaultIterationLimit;
  control.halvingLimit = kDefaultHalvingLimit;
  control.numbers[CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE] = kDefaultFunctionTolerance;
  control.numbers[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE] = kDefaultGradientTolerance;
  if (settings == nullptr) return 0;
  if (settings->integers[0] > 0) control.iterationLimit = settings->integers[0];
  if (settings->integers[1] > 0) control.halvingLimit = settings->integers[1];
  control.numbers[CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE] =
      positiveOr(settings->reals[4], kDefaultFunctionTolerance);
  control.numbers[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE] =
      positiveOr(settings->reals[7], kDefaultGradientTolerance);
  return 0;
}

int32_t optimizerRun(CfOptimizer* optimizer) {
  OptimizerObject& object = objectOf(optimizer);
  try {
    return runNewton(object);
  } catch (...) {
    object.result.runCode = CLUSTFIT_OPT_EVALUATION_FAILED;
    return CLUSTFIT_OPT_EVALUATION_FAILED;
  }
}

int32_t optimizerCovariance(CfOptimizer* optimizer, int32_t mode) {
  OptimizerObject& object = objectOf(optimizer);
  try {
    return covarianceOf(object, mode);
  } catch (...) {
    object.result.matrixMode = 0;
    return CLUSTFIT_OPT_COV_EVALUATION_FAILED;
  }
}

void optimizerRelease(CfOptimizer* optimizer) {
  if (optimizer == nullptr) return;
  OptimizerObject* object = &objectOf(optimizer);
  delete object->state;
  delete object;
}

CfOptimizer* createOptimizer(CfOptimizerExtension* /*extension*/) {
  auto* object = new (std::nothrow) OptimizerObject{};
  if (object == nullptr) return nullptr;
  object->state = new (std::nothrow) OptimizerState;
  if (object->state == nullptr) {
    delete object;
    return nullptr;
  }
  CfOptimizer& api = object->api;
  api.reset = optimizerReset;
  api.setProblem = optimizerSetProblem;
  api.applySettings = optimizerApplySettings;
  api.run = optimizerRun;
  api.covariance = optimizerCovariance;
  api.release = optimizerRelease;
  api.result = &object->result;
  api.trace = &object->trace;
  optimizerReset(&api);
  return &api;
}

struct OptimizerExtensionObject {
  CfOptimizerExtension table;
};

void releaseExtension(CfOptimizerExtension* extension) {
  delete reinterpret_cast<OptimizerExtensionObject*>(extension);
}

}  // namespace

void* createOptimizerExtension() {
  auto* object = new (std::nothrow) OptimizerExtensionObject;
  if (object == nullptr) return nullptr;
  object->table.release = releaseExtension;
  object->table.createOptimizer = createOptimizer;
  return &object->table;
}

}  // namespace clustfit::kernel
