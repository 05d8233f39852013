// Test-only runner of whole GEE fits in-process: a fixture request, the host's options for it
// (working correlation, within-subject effect, fixed matrix, convergence), a real instance
// through readObservations and fitModel, and the GEE part of the estimates view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/estimation/fit_harness_test_util.h"
#include "engine/linalg/packed.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation::testing {

// DistributionCode and LinkCode of the fixtures' names; -1 for others.
inline int32_t distributionCodeOf(std::string_view name) {
  const char* names[] = {"normal", "poisson", "binary", "binomial", "gamma", "igaussian", "negbin"};
  for (int32_t code = 0; code < 7; ++code) {
    if (name == names[code]) return code;
  }
  return -1;
}

inline int32_t linkCodeOf(std::string_view name) {
  const char* names[] = {
      "identity", "logit", "probit", "log", "cloglog", "loglog", "reciprocal", "power-2"};
  for (int32_t code = 0; code < 8; ++code) {
    if (name == names[code]) return code + 1;
  }
  return -1;
}

#ifndef CLUSTFIT_FIXTURES_DIR
#error "CLUSTFIT_FIXTURES_DIR must name the fixtures folder (tests/fixture_data.cmake)"
#endif

// A data file of the shared reference fixtures.
inline std::string testDataPath(const char* file) {
  return (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / file).string();
}

// What a GEE request adds to the data request.
struct GeeRequest {
  FixtureRequest data;
  int32_t distribution = 0;
  int32_t link = 0;
  int32_t corrType = CLUSTFIT_CORR_INDEPENDENT;
  int32_t corrParam = 0;
  std::vector<double> fixedMatrix;
  double convergence = 1e-10;
  int32_t maxIterations = 200;
  bool eventsTrials = false;
  double fixedScale = -1.0;  // a fixed scale when not -1
  double initialIntercept = -1.0;
  bool interceptGiven = false;
  std::vector<double> initialValues;  // starting values of the columns after the intercept
  int32_t sandwich = CLUSTFIT_SANDWICH_ROBUST;  // the empirical covariance's correction
};

// The host options of a request; the pointers it holds (starting values, a fixed matrix) point
// into `request`, which must outlive the fit.
inline FitOptions requestOptions(const GeeRequest& request, int32_t threads) {
  FitOptions options = hostOptions(request.distribution, request.link, threads);
  options.repeated = request.data.subject.empty() ? 0 : 1;
  options.withinEffect = request.data.within.empty() ? 0 : 1;
  options.corrType = request.corrType;
  options.corrParam = request.corrParam;
  options.eventsTrials = request.eventsTrials ? 1 : 0;
  options.noIntercept = request.data.intercept ? 0 : 1;
  options.convergence = request.convergence;
  options.maxIterations = request.maxIterations;
  options.sandwich = request.sandwich;
  if (request.fixedScale != -1.0) {
    options.fixedScale = 1;
    options.scaleValue = request.fixedScale;
  }
  if (request.interceptGiven) {
    options.initialInterceptGiven = 1;
    options.initialIntercept = request.initialIntercept;
  }
  if (!request.initialValues.empty()) {
    options.initialCount = static_cast<int32_t>(request.initialValues.size());
    options.initialValues = request.initialValues.data();
  }
  if (!request.fixedMatrix.empty()) {
    options.userCorrCount = static_cast<int32_t>(request.fixedMatrix.size());
    options.userCorrValues = request.fixedMatrix.data();
  }
  return options;
}

// One fit, kept alive for its results.
class GeeFit {
 public:
  // `kernel`, when given, replaces the host kernel the harness installs (to observe calls);
  // `beforeFit`, when given, sees the state between reading the observations and the fit.
  GeeFit(const GeeRequest& request,
         int32_t threads,
         const KernelObject* kernel = nullptr,
         const std::function<void(core::FitState*)>& beforeFit = {})
      : request_(request) {
    if (kernel != nullptr) host::setHostKernel(kernel);
    provider_ = std::make_unique<FixtureProvider>(request.data);
    if (!provider_->ok()) return;
    FitOptions options = requestOptions(request_, threads);
    options.dataProvider = provider_->provider();
    if (harness_.create(options) == nullptr) return;
    readStatus_ = harness_.readObservations();
    if (readStatus_ == 0 && beforeFit) beforeFit(harness_.state());
    if (readStatus_ == 0) fitStatus_ = harness_.fitModel();
  }

  const std::string& providerError() const { return provider_->error(); }
  int32_t readStatus() const { return readStatus_; }
  int32_t fitStatus() const { return fitStatus_; }
  FitHarness& harness() { return harness_; }
  core::FitState* state() { return harness_.state(); }
  const CfEstimatesView* view() { return harness_.estimates(); }
  const CfGeeResults& gee() { return harness_.estimates()->gee; }

  // A compact array of the GEE fit spread over the design columns (0 for aliased ones).
  std::vector<double> byColumn(const double* compact) {
    const CfEstimatesView* v = view();
    std::vector<double> out(static_cast<size_t>(v->designColumns), 0.0);
    int32_t next = 0;
    for (int32_t j = 0; j < v->designColumns; ++j) {
      if (v->activeParameters[j] != '0') out[static_cast<size_t>(j)] = compact[next++];
    }
    return out;
  }

  // Element (j, k) of the working correlation.
  double correlation(int32_t j, int32_t k) {
    return gee().workingCorrelation[linalg::packed_index(j, k)];
  }

 private:
  GeeRequest request_;
  std::unique_ptr<FixtureProvider> provider_;
  FitHarness harness_;
  int32_t readStatus_ = -100;
  int32_t fitStatus_ = -100;
};

}  // namespace clustfit::estimation::testing
