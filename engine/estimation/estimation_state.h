// Estimation's part of the FitState: the two component models (0 the response model, 1 the
// missingness model) with their specification, shape, results and estimates, the current
// component the passes work on, and the host optimizer of the initial model. Zero-filled with
// the FitState; the fit thread is its only writer.
#pragma once

#include <cstdint>

#include "engine/estimation/model_records.h"
#include "include/clustfit/ext_optimizer.h"

namespace clustfit::estimation {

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
};

}  // namespace clustfit::estimation
