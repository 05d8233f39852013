// The optimizer extension on problems with known minima: quadratic forms, Poisson and logistic
// likelihoods, Rosenbrock's function, optima on a bound, failing and undefined evaluations,
// the callback-count contract and the covariance modes. Runs and covariance requests execute
// with the invalid, divide-by-zero and overflow traps enabled, as on the engine's threads.
#include "hostkernel/optimizer_extension.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <vector>

#include "include/clustfit/ext_optimizer.h"
#include "include/clustfit/options.h"
#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

// Fills f and, when asked, the gradient and the packed Hessian at x; false for a point where
// the objective is undefined.
using Model = std::function<bool(const double* x, double* f, double* g, double* h)>;

size_t packed(size_t i, size_t j) { return i * (i + 1) / 2 + j; }

// Enables the traps the engine runs with for the life of the scope.
class TrapScope {
 public:
  TrapScope() {
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  }
  ~TrapScope() {
    fedisableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    feclearexcept(FE_ALL_EXCEPT);
  }
};

struct Call {
  char kind;  // 'f', 'g' or 'h'
  std::vector<double> x;
};

// Plays the engine's part: callbacks that write the objective into the result record and the
// trace, the derivatives into the optimizer's buffers, and count the evaluation.
class Harness {
 public:
  Harness(int32_t k, Model model) : k_(k), model_(std::move(model)) {
    extension_ = static_cast<CfOptimizerExtension*>(createOptimizerExtension());
    optimizer_ = extension_->createOptimizer(extension_);
  }
  ~Harness() {
    optimizer_->release(optimizer_);
    extension_->release(extension_);
  }

  CfOptimizer* opt() { return optimizer_; }
  const std::vector<Call>& calls() const { return calls_; }
  int64_t count(char kind) const {
    int64_t n = 0;
    for (const Call& call : calls_) n += call.kind == kind;
    return n;
  }

  // Status a callback returns at x, after evaluating; 0 unless overridden.
  std::function<int32_t(char kind, const double* x)> injectStatus;
  bool installGradient = true;
  bool installHessian = true;

  // The engine's set-up: reset twice, install callbacks and problem, apply settings whose
  // fifth and eighth reals arrive missing and are substituted, set option bit 1, zero the
  // counters.
  int32_t setUp(std::vector<double> start,
                std::vector<double> lower = {},
                std::vector<double> upper = {},
                int32_t iterationLimit = 0,
                int32_t halvingLimit = 0) {
    optimizer_->reset(optimizer_);
    optimizer_->reset(optimizer_);
    CfOptimizerCallbacks callbacks{objectiveCallback,
                                   installGradient ? gradientCallback : nullptr,
                                   installHessian ? hessianCallback : nullptr};
    CfOptimizerProblem problem{};
    problem.parameterCount = k_;
    problem.lower = lower.empty() ? nullptr : lower.data();
    problem.upper = upper.empty() ? nullptr : upper.data();
    problem.start = start.data();
    problem.flags = 0;
    problem.gradientAvailable = 1;
    problem.hessianAvailable = installHessian ? 1 : 0;
    problem.backReference = this;
    const int32_t status = optimizer_->setProblem(optimizer_, &problem, &callbacks);
    if (status != 0) return status;
    CfOptimizerSettings settings{};
    settings.integers[0] = iterationLimit;
    settings.integers[1] = halvingLimit;
    for (double& r : settings.reals) r = missingValue();
    settings.reals[4] = 2.107342425544702e-8;
    settings.reals[7] = 1e-7;
    optimizer_->applySettings(optimizer_, &settings);
    optimizer_->control.optionWord |= 2;
    optimizer_->counters = CfOptimizerCounters{};
    calls_.clear();
    return 0;
  }

  int32_t run() {
    TrapScope traps;
    return optimizer_->run(optimizer_);
  }
  int32_t covariance(int32_t mode) {
    TrapScope traps;
    return optimizer_->covariance(optimizer_, mode);
  }
  std::vector<double> parameters() const {
    return std::vector<double>(optimizer_->parameters, optimizer_->parameters + k_);
  }
  std::vector<double> matrix() const {
    return std::vector<double>(optimizer_->result->matrix,
                               optimizer_->result->matrix + k_ * (k_ + 1) / 2);
  }

 private:
  static int32_t evaluate(void* backReference, const double* x, char kind) {
    auto* self = static_cast<Harness*>(backReference);
    CfOptimizer* opt = self->optimizer_;
    self->calls_.push_back(Call{kind, std::vector<double>(x, x + self->k_)});
    double f = 0;
    const bool defined = self->model_(
        x, &f, kind == 'f' ? nullptr : opt->gradient, kind == 'h' ? opt->hessian : nullptr);
    if (!defined) f = missingValue();
    opt->result->objective = f;
    opt->trace->objective = f;
    ++opt->counters.evaluations;
    return self->injectStatus ? self->injectStatus(kind, x) : 0;
  }
  static int32_t objectiveCallback(void* ref, const double* x) { return evaluate(ref, x, 'f'); }
  static int32_t gradientCallback(void* ref, const double* x) { return evaluate(ref, x, 'g'); }
  static int32_t hessianCallback(void* ref, const double* x) { return evaluate(ref, x, 'h'); }

  int32_t k_;
  Model model_;
  CfOptimizerExtension* extension_ = nullptr;
  CfOptimizer* optimizer_ = nullptr;
  std::vector<Call> calls_;
};

// f = 0.5 x'Ax - b'x + c with A symmetric positive definite (dense, row-major).
Model quadratic(std::vector<double> a, std::vector<double> b, double c) {
  return [a, b, c](const double* x, double* f, double* g, double* h) {
    const size_t k = b.size();
    double value = c;
    for (size_t i = 0; i < k; ++i) {
      double ax = 0;
      for (size_t j = 0; j < k; ++j) ax += a[i * k + j] * x[j];
      value += 0.5 * x[i] * ax - b[i] * x[i];
      if (g != nullptr) g[i] = ax - b[i];
      if (h != nullptr) {
        for (size_t j = 0; j <= i; ++j) h[packed(i, j)] = a[i * k + j];
      }
    }
    *f = value;
    return true;
  };
}

// Negative log likelihood of a log-linear Poisson model with design rows `rows` (k columns).
Model poisson(std::vector<std::vector<double>> rows, std::vector<double> y) {
  return [rows, y](const double* beta, double* f, double* g, double* h) {
    const size_t k = rows[0].size();
    double value = 0;
    if (g != nullptr) std::fill(g, g + k, 0.0);
    if (h != nullptr) std::fill(h, h + k * (k + 1) / 2, 0.0);
    for (size_t r = 0; r < rows.size(); ++r) {
      double eta = 0;
      for (size_t j = 0; j < k; ++j) eta += rows[r][j] * beta[j];
      const double mu = exp(eta);
      value += mu - y[r] * eta + lgamma(y[r] + 1);
      for (size_t i = 0; i < k; ++i) {
        if (g != nullptr) g[i] += (mu - y[r]) * rows[r][i];
        if (h == nullptr) continue;
        for (size_t j = 0; j <= i; ++j) h[packed(i, j)] += mu * rows[r][i] * rows[r][j];
      }
    }
    *f = value;
    return true;
  };
}

// Logistic regression with an intercept and one covariate (negative log likelihood).
Model logistic(std::vector<double> xs, std::vector<double> y) {
  return [xs, y](const double* beta, double* f, double* g, double* h) {
    double value = 0;
    double g0 = 0, g1 = 0, h00 = 0, h10 = 0, h11 = 0;
    for (size_t r = 0; r < xs.size(); ++r) {
      const double z = beta[0] + beta[1] * xs[r];
      // log(1 + e^z) without overflow for either sign of z.
      value += (z > 0 ? z + log1p(exp(-z)) : log1p(exp(z))) - y[r] * z;
      const double p = 1 / (1 + exp(-z));
      g0 += p - y[r];
      g1 += (p - y[r]) * xs[r];
      const double w = p * (1 - p);
      h00 += w;
      h10 += w * xs[r];
      h11 += w * xs[r] * xs[r];
    }
    *f = value;
    if (g != nullptr) g[0] = g0, g[1] = g1;
    if (h != nullptr) h[0] = h00, h[1] = h10, h[2] = h11;
    return true;
  };
}

// Rosenbrock's function 100 (y - x^2)^2 + (1 - x)^2; minimum 0 at (1, 1).
bool rosenbrock(const double* v, double* f, double* g, double* h) {
  const double x = v[0], y = v[1];
  *f = 100 * (y - x * x) * (y - x * x) + (1 - x) * (1 - x);
  if (g != nullptr) {
    g[0] = -400 * x * (y - x * x) - 2 * (1 - x);
    g[1] = 200 * (y - x * x);
  }
  if (h != nullptr) {
    h[0] = 1200 * x * x - 400 * y + 2;
    h[1] = -400 * x;
    h[2] = 200;
  }
  return true;
}

// The data of the logistic cases and its maximum-likelihood estimates, with the Hessian and
// covariance there, from scipy.optimize.minimize (method "trust-exact", gtol 1e-14) and a
// plain Newton iteration in numpy, which agree to all printed digits.
const std::vector<double> kLogitX = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0};
const std::vector<double> kLogitY = {0, 0, 1, 0, 0, 1, 0, 1, 1, 1};
constexpr double kLogitB0 = -2.9903319256461214;
constexpr double kLogitB1 = 1.0873934275076804;
constexpr double kLogitMinimum = 4.941579983434301;
const std::vector<double> kLogitHessian = {
    1.6138904451526848, 4.438198724169883, 14.417309888638496};
const std::vector<double> kLogitCovariance = {
    4.038065406564932, -1.2430707860177281, 0.452025740370083};

// The engine's rule for a successful run.
bool countsAsSuccess(int32_t code) {
  return (code >= 0 && code <= 10) || (code >= 101 && code <= 108) || code == -8 || code == -12;
}

TEST(OptimizerExtension, QuadraticFormsTakeOneNewtonStep) {
  struct Case {
    const char* name;
    std::vector<double> a, minimizer, start;
    double c;
  };
  const Case cases[] = {
      {"three parameters", {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2}, {1, -2, 0.5}, {0, 0, 0}, 7},
      {"badly scaled", {1e4}, {1e3}, {0}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t k = c.minimizer.size();
    std::vector<double> b(k, 0.0);  // b = A x*, so that x* minimises and f* = c - b'x*/2
    double fMin = c.c;
    for (size_t i = 0; i < k; ++i) {
      for (size_t j = 0; j < k; ++j) b[i] += c.a[i * k + j] * c.minimizer[j];
      fMin -= 0.5 * b[i] * c.minimizer[i];
    }
    Harness harness(static_cast<int32_t>(k), quadratic(c.a, b, c.c));
    ASSERT_EQ(harness.setUp(c.start), 0);
    EXPECT_EQ(harness.run(), CLUSTFIT_OPT_GRADIENT_CONVERGED);
    const std::vector<double> x = harness.parameters();
    for (size_t i = 0; i < k; ++i) {
      EXPECT_NEAR(x[i], c.minimizer[i], 1e-13 * std::max(1.0, fabs(c.minimizer[i])));
    }
    EXPECT_NEAR(harness.opt()->result->objective, fMin, 1e-13 * std::max(1.0, fabs(fMin)));
    EXPECT_EQ(harness.opt()->result->iterations, 1);
    // The start, then the Newton point, whose Hessian callback also shows the decrease.
    EXPECT_EQ(harness.count('h'), 2);
    EXPECT_EQ(harness.count('f'), 0);
    EXPECT_EQ(harness.count('g'), 0);
  }
}

TEST(OptimizerExtension, PoissonLikelihoodsReachClosedFormEstimates) {
  // Groups of a log-linear model: the MLE of each group's log mean is log(S_g / n_g), and the
  // information at the MLE has entries sums of S_g, so its inverse is closed-form too.
  const std::vector<double> y0 = {2, 0, 3, 1}, y1 = {5, 4, 7, 6, 3};
  const double s0 = 6, s1 = 25;
  // The relative gradient test (1e-7) stops within about 1e-7 max(|f|, 1) / (h max(|x|, 1))
  // of the minimiser, h the smallest curvature: below 5e-8 here (f < 30, h > 5), and the
  // covariance and information carry that relative error.
  const double tolerance = 5e-8;

  SCOPED_TRACE("intercept only: log(mean y)");
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  for (double v : y0) rows.push_back({1}), y.push_back(v);
  for (double v : y1) rows.push_back({1}), y.push_back(v);
  Harness one(1, poisson(rows, y));
  ASSERT_EQ(one.setUp({0}), 0);
  EXPECT_TRUE(countsAsSuccess(one.run()));
  EXPECT_NEAR(one.parameters()[0], log((s0 + s1) / 9), tolerance);
  ASSERT_EQ(one.covariance(CLUSTFIT_OPT_COV_INVERSE), 0);
  EXPECT_NEAR(one.matrix()[0], 1 / (s0 + s1), tolerance / (s0 + s1));

  SCOPED_TRACE("two groups: intercept and group indicator");
  rows.clear();
  rows.insert(rows.end(), y0.size(), {1, 0});
  rows.insert(rows.end(), y1.size(), {1, 1});
  Harness two(2, poisson(rows, y));
  ASSERT_EQ(two.setUp({0, 0}), 0);
  EXPECT_TRUE(countsAsSuccess(two.run()));
  EXPECT_NEAR(two.parameters()[0], log(s0 / 4), tolerance);
  EXPECT_NEAR(two.parameters()[1], log(s1 / 5) - log(s0 / 4), tolerance);
  double fMin = s0 + s1 - s0 * log(s0 / 4) - s1 * log(s1 / 5);
  for (double v : y) fMin += lgamma(v + 1);
  EXPECT_NEAR(two.opt()->result->objective, fMin, 1e-12 * fabs(fMin));
  ASSERT_EQ(two.covariance(CLUSTFIT_OPT_COV_INVERSE), 0);
  EXPECT_EQ(two.opt()->result->matrixMode, CLUSTFIT_OPT_COV_INVERSE);
  const std::vector<double> covariance = {1 / s0, -1 / s0, 1 / s0 + 1 / s1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(two.matrix()[i], covariance[i], tolerance * fabs(covariance[i]));
  }
  ASSERT_EQ(two.covariance(CLUSTFIT_OPT_COV_HESSIAN), 0);
  const std::vector<double> information = {s0 + s1, s1, s1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(two.matrix()[i], information[i], tolerance * information[i]);
  }
}

TEST(OptimizerExtension, LogisticRegressionMatchesReferenceAndInverts) {
  Harness harness(2, logistic(kLogitX, kLogitY));
  ASSERT_EQ(harness.setUp({0, 0}), 0);
  EXPECT_EQ(harness.run(), CLUSTFIT_OPT_GRADIENT_CONVERGED);
  EXPECT_NEAR(harness.parameters()[0], kLogitB0, 1e-9);
  EXPECT_NEAR(harness.parameters()[1], kLogitB1, 1e-9);
  EXPECT_NEAR(harness.opt()->result->objective, kLogitMinimum, 1e-12);
  EXPECT_LE(harness.opt()->result->relativeGradient, 1e-7);

  ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_HESSIAN), 0);
  const std::vector<double> h = harness.matrix();
  ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_INVERSE), 0);
  const std::vector<double> c = harness.matrix();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(h[i], kLogitHessian[i], 1e-8 * fabs(kLogitHessian[i]));
    EXPECT_NEAR(c[i], kLogitCovariance[i], 1e-8 * fabs(kLogitCovariance[i]));
  }
  // H C = I with both factors expanded from packed storage.
  auto at = [](const std::vector<double>& m, size_t i, size_t j) {
    return i >= j ? m[packed(i, j)] : m[packed(j, i)];
  };
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 2; ++j) {
      const double product = at(h, i, 0) * at(c, 0, j) + at(h, i, 1) * at(c, 1, j);
      EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-13);
    }
  }
}

TEST(OptimizerExtension, RosenbrockConvergesThroughRidgedSteps) {
  struct Case {
    const char* name;
    std::vector<double> start;
    bool ridged;
  };
  // The Hessian is not positive definite where y > x^2 + 0.005: at (0, 1) it is
  // diag(-398, 200). From (-1.2, 1) the Newton path stays where it is positive definite.
  const Case cases[] = {{"indefinite start", {0, 1}, true}, {"classic start", {-1.2, 1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(2, rosenbrock);
    ASSERT_EQ(harness.setUp(c.start), 0);
    EXPECT_TRUE(countsAsSuccess(harness.run()));
    // Smallest curvature at (1, 1) is about 0.4: the gradient test leaves at most 2.5e-7.
    EXPECT_NEAR(harness.parameters()[0], 1, 2.5e-7);
    EXPECT_NEAR(harness.parameters()[1], 1, 2.5e-7);
    EXPECT_EQ(harness.opt()->counters.ridgedIterations > 0, c.ridged);
  }
}

TEST(OptimizerExtension, OptimumOnABoundIsHeldThere) {
  struct Case {
    const char* name;
    Model model;
    std::vector<double> start, lower, upper, expected;
  };
  const double kScaleFloor = 1e-8;
  const double inf = HUGE_VAL;
  // f = (a - 2)^2/2 + (s + 1)^2/2 + a s / 4: with s >= 1e-8 the minimum has s on the bound and
  // a = 2 - s/4 (df/da = 0), where df/ds = s + 1 + a/4 > 0.
  const Model lowerActive = quadratic({1, 0.25, 0.25, 1}, {2, -1}, 2.5);
  // f = (a - 2)^2/2 + (s - 3)^2/2 + a s / 4 with a <= 1: s = 3 - a/4 = 2.75 and
  // df/da = a - 2 + s/4 = -0.3125 < 0 on the bound.
  const Model upperActive = quadratic({1, 0.25, 0.25, 1}, {2, 3}, 6.5);
  // f = s - log(1 + s)/2 rises for every s >= 0: the minimum is the bound itself, and the
  // first Newton step from 2 (to -13) is clipped there.
  const Model scaleOnly = [](const double* x, double* f, double* g, double* h) {
    *f = x[0] - 0.5 * log1p(x[0]);
    if (g != nullptr) g[0] = 1 - 0.5 / (1 + x[0]);
    if (h != nullptr) h[0] = 0.5 / ((1 + x[0]) * (1 + x[0]));
    return true;
  };
  const Case cases[] = {
      {"scale on its lower bound",
       lowerActive,
       {0, 1},
       {-inf, kScaleFloor},
       {inf, inf},
       {2 - 0.25 * kScaleFloor, kScaleFloor}},
      {"upper bound", upperActive, {0, 0}, {-inf, -inf}, {1, inf}, {1, 2.75}},
      {"one scale parameter", scaleOnly, {2}, {kScaleFloor}, {inf}, {kScaleFloor}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t k = static_cast<int32_t>(c.start.size());
    Harness harness(k, c.model);
    ASSERT_EQ(harness.setUp(c.start, c.lower, c.upper), 0);
    EXPECT_EQ(harness.run(), CLUSTFIT_OPT_BOUND_CONVERGED);
    EXPECT_EQ(harness.opt()->result->heldAtBounds, 1);
    for (int32_t i = 0; i < k; ++i) {
      EXPECT_NEAR(harness.parameters()[i], c.expected[i], 1e-12);
      EXPECT_GE(harness.parameters()[i], c.lower[i]);
      EXPECT_LE(harness.parameters()[i], c.upper[i]);
    }
  }
}

TEST(OptimizerExtension, FailedEvaluationAtStartFailsTheRun) {
  struct Case {
    const char* name;
    Model model;
    std::function<int32_t(char, const double*)> status;
  };
  const Model nanObjective = [](const double*, double* f, double*, double*) {
    *f = NAN;
    return true;
  };
  const Model infiniteGradient = [](const double* x, double* f, double* g, double* h) {
    rosenbrock(x, f, g, h);
    if (g != nullptr) g[1] = HUGE_VAL;
    return true;
  };
  const Case cases[] = {
      {"callback status", rosenbrock, [](char, const double*) { return int32_t{-1}; }},
      {"missing objective", [](const double*, double*, double*, double*) { return false; }, {}},
      {"NaN objective", nanObjective, {}},
      {"infinite gradient", infiniteGradient, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(2, c.model);
    harness.injectStatus = c.status;
    ASSERT_EQ(harness.setUp({0.5, 0.5}), 0);
    const int32_t code = harness.run();
    EXPECT_EQ(code, CLUSTFIT_OPT_START_FAILED);
    EXPECT_FALSE(countsAsSuccess(code));
    EXPECT_EQ(harness.count('h'), 1);
    EXPECT_EQ(harness.count('f'), 0);
    EXPECT_TRUE(isMissing(harness.opt()->result->objective));
  }
}

// f = -log b + b/2, undefined (missing) for b <= 0, minimum at b = 2. From b = 6 the Newton
// step goes to -6; the halvings try 0 (also undefined) and then 3, which is lower than f(6).
bool logBarrier(const double* x, double* f, double* g, double* h) {
  if (x[0] <= 0) return false;
  *f = -log(x[0]) + 0.5 * x[0];
  if (g != nullptr) g[0] = -1 / x[0] + 0.5;
  if (h != nullptr) h[0] = 1 / (x[0] * x[0]);
  return true;
}

TEST(OptimizerExtension, FunctionChangeEndsRunsTheGradientTestCannot) {
  struct Case {
    const char* name;
    Model model;
    std::vector<double> start, expected;
    double tolerance;
  };
  // f = 1 + (x - 1)^2 from 1 + 1e-9: f rounds to 1 at the start and at every trial point, so
  // no decrease is observable, while -g'd / 2 = 1e-18 is far below the function tolerance.
  const Model flat = quadratic({2}, {2}, 2);
  const Case cases[] = {
      {"negligible full step", logistic(kLogitX, kLogitY), {0, 0}, {kLogitB0, kLogitB1}, 1e-9},
      {"decrease below resolution", flat, {1 + 1e-9}, {1 + 1e-9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t k = static_cast<int32_t>(c.start.size());
    Harness harness(k, c.model);
    ASSERT_EQ(harness.setUp(c.start), 0);
    // A gradient tolerance no gradient meets leaves only the function-change test.
    harness.opt()->control.numbers[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE] = 1e-300;
    EXPECT_EQ(harness.run(), CLUSTFIT_OPT_FUNCTION_CONVERGED);
    for (int32_t i = 0; i < k; ++i) {
      EXPECT_NEAR(harness.parameters()[i], c.expected[i], c.tolerance);
    }
    // Either way the last Hessian was taken at the final parameters.
    const int64_t hessians = harness.count('h');
    ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_INVERSE), 0);
    EXPECT_EQ(harness.count('h'), hessians);
  }
}

TEST(OptimizerExtension, UndefinedTrialPointsAreHalvedAway) {
  Harness harness(1, logBarrier);
  ASSERT_EQ(harness.setUp({6}), 0);
  EXPECT_EQ(harness.run(), CLUSTFIT_OPT_GRADIENT_CONVERGED);
  // Curvature 1/4 at b = 2, |f| < 1: the gradient test leaves at most 1e-7 / (0.25 * 2).
  EXPECT_NEAR(harness.parameters()[0], 2, 2e-7);
  // The full step goes through the Hessian callback, its halvings through the objective alone.
  const std::vector<Call>& calls = harness.calls();
  ASSERT_GE(calls.size(), 5u);
  const char kinds[] = {'h', 'h', 'f', 'f', 'h'};
  const double points[] = {6, -6, 0, 3, 3};
  for (size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(calls[n].kind, kinds[n]);
    EXPECT_NEAR(calls[n].x[0], points[n], 1e-12);
  }
  EXPECT_EQ(harness.opt()->counters.halvings, 2);
}

TEST(OptimizerExtension, HalvingFailuresEndTheRunWithTheirCodes) {
  struct Case {
    const char* name;
    int32_t halvingLimit;
    bool halveOnFailure;
    int32_t expected;
    int64_t hessianCalls;
    int64_t objectiveCalls;
  };
  // The start and the full step (b = -6, undefined) take the Hessian callback; b = 0 is the
  // one halving a limit of 1 allows.
  const Case cases[] = {
      {"failure is not a decrease", 30, false, CLUSTFIT_OPT_EVALUATION_FAILED, 2, 0},
      {"halvings exhausted", 1, true, CLUSTFIT_OPT_NO_DECREASE, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(1, logBarrier);
    ASSERT_EQ(harness.setUp({6}, {}, {}, 0, c.halvingLimit), 0);
    if (!c.halveOnFailure)
      harness.opt()->control.optionWord &= ~CLUSTFIT_OPT_OPTION_HALVE_ON_FAILURE;
    const int32_t code = harness.run();
    EXPECT_EQ(code, c.expected);
    EXPECT_FALSE(countsAsSuccess(code));
    EXPECT_EQ(harness.count('h'), c.hessianCalls);
    EXPECT_EQ(harness.count('f'), c.objectiveCalls);
    EXPECT_EQ(harness.parameters()[0], 6);  // the last accepted point
  }
}

// The objective of a model at x; false where it is undefined.
bool objectiveAt(const Model& model, const std::vector<double>& x, double* f) {
  return model(x.data(), f, nullptr, nullptr);
}

TEST(OptimizerExtension, EachIterationCostsOnePass) {
  struct Case {
    const char* name;
    int32_t k;
    Model model;
    std::vector<double> start;
    bool halves;  // some full Newton step does not lower the objective
  };
  // Logistic: the Newton steps of a strictly convex likelihood from 0 all decrease. Rosenbrock
  // from (-1.2, 1): the second full step goes from f = 4.73 to f = 1411.8. Log barrier: the
  // full step from 6 lands at -6, where f is undefined.
  const Case cases[] = {
      {"logistic", 2, logistic(kLogitX, kLogitY), {0, 0}, false},
      {"Rosenbrock", 2, rosenbrock, {-1.2, 1}, true},
      {"log barrier", 1, logBarrier, {6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.k, c.model);
    ASSERT_EQ(harness.setUp(c.start), 0);
    ASSERT_TRUE(countsAsSuccess(harness.run()));
    const CfOptimizerCounters& counters = harness.opt()->counters;
    const int64_t steps = harness.opt()->result->iterations;
    const std::vector<Call>& calls = harness.calls();
    // Replays the calls against the model: the start's Hessian, then per iteration one
    // Hessian callback at the full step, accepted when the objective fell there; otherwise
    // objective-only trials at the halved steps along the same direction and one Hessian
    // callback at the first of them that fell.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].kind, 'h');
    EXPECT_EQ(calls[0].x, c.start);
    std::vector<double> iterate = c.start;
    double fIterate = 0;
    ASSERT_TRUE(objectiveAt(c.model, iterate, &fIterate));
    int64_t iterations = 0;
    int64_t halvedSteps = 0;
    size_t n = 1;
    while (n < calls.size()) {
      ASSERT_EQ(calls[n].kind, 'h');
      const std::vector<double> full = calls[n++].x;
      ++iterations;
      double f = 0;
      if (objectiveAt(c.model, full, &f) && f < fIterate) {
        iterate = full;
        fIterate = f;
        continue;
      }
      ++halvedSteps;
      double t = 1;
      for (; n < calls.size() && calls[n].kind == 'f'; ++n) {
        t *= 0.5;
        for (int32_t i = 0; i < c.k; ++i) {
          const double expected = iterate[i] + t * (full[i] - iterate[i]);
          EXPECT_NEAR(calls[n].x[i], expected, 1e-12 * std::max(1.0, fabs(expected)));
        }
      }
      ASSERT_LT(n, calls.size());
      ASSERT_EQ(calls[n].kind, 'h');
      EXPECT_EQ(calls[n].x, calls[n - 1].x);
      ASSERT_TRUE(objectiveAt(c.model, calls[n].x, &f));
      EXPECT_LT(f, fIterate);
      iterate = calls[n++].x;
      fIterate = f;
    }
    EXPECT_EQ(iterations, steps);
    EXPECT_EQ(halvedSteps > 0, c.halves);
    EXPECT_EQ(harness.parameters(), iterate);
    EXPECT_EQ(harness.count('h'), steps + 1 + halvedSteps);
    EXPECT_EQ(harness.count('f'), counters.halvings);
    EXPECT_EQ(harness.count('g'), 0);
    EXPECT_EQ(counters.iterations, steps);
    EXPECT_EQ(counters.hessianCalls, harness.count('h'));
    EXPECT_EQ(counters.objectiveCalls, harness.count('f'));
    EXPECT_EQ(counters.evaluations, static_cast<int64_t>(harness.calls().size()));
    EXPECT_EQ(harness.opt()->trace->iteration, steps);
    // The covariance at the solution reuses the last Hessian.
    const int64_t hessians = harness.count('h');
    ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_INVERSE), 0);
    ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_HESSIAN), 0);
    EXPECT_EQ(harness.count('h'), hessians);
  }
}

TEST(OptimizerExtension, RejectedFullStepLeavesTheIterateDerivatives) {
  // f = (x - 1)^2 / 2 + 10 max(x - 1.5, 0)^2 from x = 0 with a misleading first Hessian of 1/4:
  // the full step to 4 rises (f = 67), and its gradient (53) and Hessian (21) must not steer
  // the halving, which tries 2 (f = 3, still above 0.5) and then 1, the minimum. A decrease
  // judged against f at the rejected point, or a direction from its derivatives, would leave
  // this path.
  const Model kinked = [](const double* x, double* f, double* g, double* h) {
    const double over = x[0] > 1.5 ? x[0] - 1.5 : 0.0;
    *f = 0.5 * (x[0] - 1) * (x[0] - 1) + 10 * over * over;
    if (g != nullptr) g[0] = (x[0] - 1) + 20 * over;
    if (h != nullptr) h[0] = x[0] == 0 ? 0.25 : (over > 0 ? 21.0 : 1.0);
    return true;
  };
  Harness harness(1, kinked);
  ASSERT_EQ(harness.setUp({0}), 0);
  EXPECT_EQ(harness.run(), CLUSTFIT_OPT_GRADIENT_CONVERGED);
  const std::vector<Call>& calls = harness.calls();
  const char kinds[] = {'h', 'h', 'f', 'f', 'h'};
  const double points[] = {0, 4, 2, 1, 1};
  ASSERT_EQ(calls.size(), 5u);
  for (size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(calls[n].kind, kinds[n]);
    EXPECT_EQ(calls[n].x[0], points[n]);
  }
  EXPECT_EQ(harness.parameters()[0], 1);
  EXPECT_EQ(harness.opt()->result->objective, 0);
}

TEST(OptimizerExtension, FullStepWithUnusableDerivativesEndsThere) {
  // f = (x - 1)^2 with an infinite gradient above 1/2; the Newton point from 0 is the minimum
  // 1: the decrease is accepted, the run fails with the evaluation code at that point, and the
  // covariance has no Hessian there to reuse.
  const Model model = [](const double* x, double* f, double* g, double* h) {
    *f = (x[0] - 1) * (x[0] - 1);
    if (g != nullptr) g[0] = x[0] > 0.5 ? HUGE_VAL : 2 * (x[0] - 1);
    if (h != nullptr) h[0] = 2;
    return true;
  };
  Harness harness(1, model);
  ASSERT_EQ(harness.setUp({0}), 0);
  EXPECT_EQ(harness.run(), CLUSTFIT_OPT_EVALUATION_FAILED);
  EXPECT_NEAR(harness.parameters()[0], 1, 1e-15);
  EXPECT_NEAR(harness.opt()->result->objective, 0, 1e-30);
  EXPECT_EQ(harness.count('h'), 2);
  EXPECT_EQ(harness.count('f'), 0);
  EXPECT_EQ(harness.covariance(CLUSTFIT_OPT_COV_HESSIAN), CLUSTFIT_OPT_COV_EVALUATION_FAILED);
  EXPECT_EQ(harness.count('h'), 3);
}

TEST(OptimizerExtension, CovarianceEvaluatesAStaleHessianOnce) {
  Harness harness(2, rosenbrock);
  ASSERT_EQ(harness.setUp({0, 1}), 0);
  // No run: the start has not been evaluated yet.
  ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_HESSIAN), 0);
  EXPECT_EQ(harness.count('h'), 1);
  EXPECT_EQ(harness.matrix(), (std::vector<double>{-398, 0, 200}));
  EXPECT_EQ(harness.covariance(CLUSTFIT_OPT_COV_INVERSE), CLUSTFIT_OPT_COV_NOT_POSITIVE);
  EXPECT_EQ(harness.opt()->result->matrixMode, 0);
  EXPECT_EQ(harness.count('h'), 1);
  EXPECT_EQ(harness.covariance(3), CLUSTFIT_OPT_COV_BAD_REQUEST);
}

TEST(OptimizerExtension, CovarianceScalesForObjectiveKind) {
  struct Case {
    int32_t objectiveKind;
    int32_t method;
    int32_t status;
    double factor;
  };
  // Hessian diag(2, 8) of f = x^2 + 4 y^2.
  const Case cases[] = {{2, 8, 0, 1.0},
                        {1, 8, 0, 2.0},
                        {3, 8, CLUSTFIT_OPT_COV_BAD_SETTING, 0},
                        {2, 4, CLUSTFIT_OPT_COV_BAD_SETTING, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectiveKind * 10 + c.method);
    Harness harness(2, quadratic({2, 0, 0, 8}, {0, 0}, 0));
    ASSERT_EQ(harness.setUp({1, 1}), 0);
    harness.opt()->control.objectiveKind = c.objectiveKind;
    harness.opt()->control.covarianceMethod = c.method;
    ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_INVERSE), c.status);
    if (c.status != 0) continue;
    EXPECT_DOUBLE_EQ(harness.matrix()[0], c.factor / 2);
    EXPECT_DOUBLE_EQ(harness.matrix()[1], 0);
    EXPECT_DOUBLE_EQ(harness.matrix()[2], c.factor / 8);
  }
}

TEST(OptimizerExtension, IterationLimitIsAFailure) {
  Harness harness(2, rosenbrock);
  ASSERT_EQ(harness.setUp({-1.2, 1}, {}, {}, /*iterationLimit=*/2), 0);
  const int32_t code = harness.run();
  EXPECT_EQ(code, CLUSTFIT_OPT_ITERATION_LIMIT);
  EXPECT_EQ(harness.opt()->result->iterations, 2);
  // The start, two full steps, and the halved second step: its full step goes from f = 4.73
  // to f = 1411.8.
  EXPECT_EQ(harness.count('h'), 4);
  for (int32_t success : {CLUSTFIT_OPT_GRADIENT_CONVERGED,
                          CLUSTFIT_OPT_FUNCTION_CONVERGED,
                          CLUSTFIT_OPT_BOUND_CONVERGED}) {
    EXPECT_TRUE(countsAsSuccess(success));
  }
  for (int32_t failure : {CLUSTFIT_OPT_START_FAILED,
                          CLUSTFIT_OPT_NO_DECREASE,
                          CLUSTFIT_OPT_ITERATION_LIMIT,
                          CLUSTFIT_OPT_RIDGE_FAILED,
                          CLUSTFIT_OPT_BAD_PROBLEM,
                          CLUSTFIT_OPT_EVALUATION_FAILED}) {
    EXPECT_FALSE(countsAsSuccess(failure));
  }
}

TEST(OptimizerExtension, DifferenceHessianWithoutHessianCallback) {
  Harness harness(2, logistic(kLogitX, kLogitY));
  harness.installHessian = false;
  ASSERT_EQ(harness.setUp({0, 0}), 0);
  EXPECT_TRUE(countsAsSuccess(harness.run()));
  EXPECT_NEAR(harness.parameters()[0], kLogitB0, 1e-7);
  EXPECT_NEAR(harness.parameters()[1], kLogitB1, 1e-7);
  const int64_t steps = harness.opt()->result->iterations;
  EXPECT_EQ(harness.count('h'), 0);
  EXPECT_EQ(harness.count('g'), 3 * (steps + 1));  // k + 1 gradients per Hessian
  ASSERT_EQ(harness.covariance(CLUSTFIT_OPT_COV_HESSIAN), 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(harness.matrix()[i], kLogitHessian[i], 1e-5 * kLogitHessian[2]);
  }
}

TEST(OptimizerExtension, StartOutsideTheBounds) {
  const Model model = quadratic({1}, {3}, 0);  // minimum at 3, bound 1 <= x <= 2
  Harness harness(1, model);
  ASSERT_EQ(harness.setUp({5}, {1}, {2}), 0);
  EXPECT_EQ(harness.run(), CLUSTFIT_OPT_BOUND_CONVERGED);
  EXPECT_EQ(harness.calls().front().x[0], 2);  // projected before the first evaluation
  EXPECT_EQ(harness.parameters()[0], 2);

  // The strict flag refuses the same start without calling back.
  CfOptimizer* opt = harness.opt();
  const double start = 5, lower = 1, upper = 2;
  CfOptimizerProblem problem{
      1, &lower, &upper, &start, CLUSTFIT_OPT_PROBLEM_STRICT_START, 1, 1, &harness};
  CfOptimizerCallbacks callbacks{[](void*, const double*) { return int32_t{0}; },
                                 nullptr,
                                 [](void*, const double*) { return int32_t{0}; }};
  ASSERT_EQ(opt->setProblem(opt, &problem, &callbacks), 0);
  EXPECT_EQ(opt->run(opt), CLUSTFIT_OPT_BAD_PROBLEM);
  EXPECT_EQ(opt->parameters[0], 5);
}

TEST(OptimizerExtension, InvalidProblemsAreRefused) {
  const double one = 1, two = 2, missing = missingValue();
  auto callback = [](void*, const double*) { return int32_t{0}; };
  struct Case {
    const char* name;
    CfOptimizerProblem problem;
    CfOptimizerCallbacks callbacks;
  };
  const Case cases[] = {
      {"no parameters",
       {0, nullptr, nullptr, &one, 0, 1, 1, nullptr},
       {callback, callback, callback}},
      {"crossed bounds", {1, &two, &one, &one, 0, 1, 1, nullptr}, {callback, callback, callback}},
      {"missing bound",
       {1, &missing, nullptr, &one, 0, 1, 1, nullptr},
       {callback, callback, callback}},
      {"missing start",
       {1, nullptr, nullptr, &missing, 0, 1, 1, nullptr},
       {callback, callback, callback}},
      {"no objective",
       {1, nullptr, nullptr, &one, 0, 1, 1, nullptr},
       {nullptr, callback, callback}},
      {"no second order",
       {1, nullptr, nullptr, &one, 0, 0, 1, nullptr},
       {callback, callback, nullptr}},
  };
  auto* extension = static_cast<CfOptimizerExtension*>(createOptimizerExtension());
  CfOptimizer* opt = extension->createOptimizer(extension);
  extension->release(extension);  // the optimizer outlives its extension
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opt->setProblem(opt, &c.problem, &c.callbacks), CLUSTFIT_HOST_INVALID);
    EXPECT_EQ(opt->parameterCount, 0);
    EXPECT_EQ(opt->run(opt), CLUSTFIT_OPT_BAD_PROBLEM);
    EXPECT_EQ(opt->covariance(opt, CLUSTFIT_OPT_COV_HESSIAN), CLUSTFIT_OPT_COV_BAD_REQUEST);
  }
  opt->release(opt);
}

TEST(OptimizerExtension, SettingsTakeDefaultsForUnusableValues) {
  auto* extension = static_cast<CfOptimizerExtension*>(createOptimizerExtension());
  CfOptimizer* opt = extension->createOptimizer(extension);
  struct Case {
    const char* name;
    int32_t iterations, halvings;
    double functionTolerance, gradientTolerance;
    int32_t expectIterations, expectHalvings;
    double expectFunction, expectGradient;
  };
  const double missing = missingValue();
  const Case cases[] = {
      {"missing", 0, 0, missing, missing, 200, 30, 2.107342425544702e-8, 1e-7},
      {"not positive", -3, -1, 0, -1e-3, 200, 30, 2.107342425544702e-8, 1e-7},
      {"given", 17, 5, 1e-10, 1e-6, 17, 5, 1e-10, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfOptimizerSettings settings{};
    settings.integers[0] = c.iterations;
    settings.integers[1] = c.halvings;
    settings.reals[4] = c.functionTolerance;
    settings.reals[7] = c.gradientTolerance;
    ASSERT_EQ(opt->applySettings(opt, &settings), 0);
    EXPECT_EQ(opt->control.iterationLimit, c.expectIterations);
    EXPECT_EQ(opt->control.halvingLimit, c.expectHalvings);
    EXPECT_EQ(opt->control.numbers[CLUSTFIT_OPT_NUM_FUNCTION_TOLERANCE], c.expectFunction);
    EXPECT_EQ(opt->control.numbers[CLUSTFIT_OPT_NUM_GRADIENT_TOLERANCE], c.expectGradient);
  }
  // The value the engine doubles for the lower bound of ordered increments.
  EXPECT_EQ(opt->control.numbers[CLUSTFIT_OPT_NUM_BOUND_TOLERANCE], sqrt(2.220446049250313e-16));
  opt->release(opt);
  extension->release(extension);
}

}  // namespace
}  // namespace clustfit::kernel
