// The dropout-weighting part of a request: the options as typed and as checked. A logistic
// model of "visit observed" over the visits at risk gives inverse-probability weights to the
// GEE fit, at observation or subject level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/formula.h"

namespace clustfit::cli {

// Observation-level and subject-level weights, as the options record numbers them.
inline constexpr int32_t kObservationWeights = 1;
inline constexpr int32_t kSubjectWeights = 2;

// The dropout options as typed; an absent optional means "not given".
struct DropoutArgs {
  std::optional<std::string> model;       // --dropout-model TERMS
  std::optional<std::string> prev;        // --dropout-prev K
  std::optional<std::string> weights;     // --dropout-weights obs|subject
  std::optional<std::string> limit;       // --weight-limit W
  std::optional<std::string> weightsOut;  // --weights-out FILE
};

// The checked dropout request; `requested` is false without --dropout-model.
struct DropoutRequest {
  bool requested = false;
  // The terms as a formula whose response is the request's response (only the right-hand
  // side is used).
  Formula formula;
  std::string terms;      // as typed
  int32_t prevCount = 1;  // previous responses in the model; the first visits are the baseline
  int32_t weighting = kObservationWeights;
  double weightLimit = 0.0;  // 0: no limit
  std::string weightsOut;    // --weights-out FILE; empty for none
};

}  // namespace clustfit::cli
