// Per-observation statistics handed from the engine to the host (entry point
// observationStatistics): the host owns the record and a small host object with the callback
// that receives the record once per observation, in the data provider's order, while that
// observation is the provider's current one. Plain C; the engine writes only the fields below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Characters of a level text (blank-padded, not terminated).
#define CLUSTFIT_OBSTAT_LEVEL_TEXT 16

// The record the engine fills for each observation. The host sets `requested`; the engine
// starts every other value of an observation as the host's missing value (status.h) and fills
// what it can form: nothing at all when `requested` is 0.
typedef struct ObservationStatRecord {
  int32_t requested;         // host: nonzero to have the statistics formed
  int32_t reserved;          // 0
  double predicted;          // mean (or level probability)
  double lower;              // lower confidence limit of the mean at level 1 - alpha
  double upper;              // upper confidence limit (below lower for a decreasing link)
  double pearsonResidual;    // raw residual over the standard deviation, times sqrt(weight)
  double rawResidual;        // y - mu; events/trials: y/n - mu
  double linearPredictor;    // x'beta plus the offset
  double linearPredictorSe;  // sqrt(x'Vx), V the empirical covariance of the estimates
  int32_t levelNumber;       // multinomial models only: 1-based response level
  char levelText[CLUSTFIT_OBSTAT_LEVEL_TEXT];  // multinomial models only
} ObservationStatRecord;

typedef struct ObservationStatHost ObservationStatHost;

// The host object passed to observationStatistics. `receive` is called on the calling thread
// with the filled record (the same address every time) and, for models that are not
// multinomial, the predicted value and the linear predictor once more; it must not call the
// engine.
struct ObservationStatHost {
  void* host;  // the host's own state
  void (*receive)(ObservationStatHost* self,
                  const ObservationStatRecord* record,
                  double predicted,
                  double linearPredictor);
};

#ifdef __cplusplus
}  // extern "C"
#endif
