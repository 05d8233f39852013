// The weight arithmetic of one subject, apart from the row pass that gathers its visits.
// Observation weights: 1 at the baseline (positions before prevCount), at an observed later
// visit the product of 1/P over the subject's observed visits since the baseline, 0 at a
// missed visit. Subject weights: e = the product of 1/P over the observed visits after the
// baseline times 1/(1 - P) at the first missed one, on every observed visit; 0 on missed ones.
// P is clamped to [e, 1 - e] (e = meanEpsilon); weights above the limit are set to it (a limit
// of 0 or less sets none). The running product starts at 1 with every subject.
#pragma once

#include <algorithm>
#include <cstdint>

#include "include/clustfit/status.h"

namespace clustfit::workers {

struct WeightRule {
  bool subjectLevel;
  int32_t prevCount;
  double weightLimit;
  double meanEpsilon;
};

// A visit as the pass records it: its position, or -(position + 1) for a missed visit.
inline int32_t visitCode(int32_t position, bool missed) {
  return missed ? -(position + 1) : position;
}

inline double clampedProbability(double p, double epsilon) {
  return p > 1.0 - epsilon ? 1.0 - epsilon : std::max(p, epsilon);
}

inline double limitedWeight(double weight, double limit) {
  return limit > 0.0 && weight > limit ? limit : weight;
}

// One subject's n visits in position order: codes from visitCode, values the fitted P of each
// visit on entry (read only after the baseline; a missing P leaves the running value as it is
// and gives an observed visit the missing weight under observation weighting), the weights on
// return.
inline void subjectWeights(const WeightRule& rule,
                           int32_t n,
                           const int32_t* codes,
                           double* values) {
  double running = 1.0;
  bool dropped = false;
  for (int32_t i = 0; i < n; ++i) {
    const bool missed = codes[i] < 0;
    const int32_t position = missed ? -codes[i] - 1 : codes[i];
    const double p = values[i];
    if (position < rule.prevCount) {
      values[i] = 1.0;
      continue;
    }
    if (rule.subjectLevel) {
      if (!dropped && !isMissing(p)) {
        const double clamped = clampedProbability(p, rule.meanEpsilon);
        running /= missed ? 1.0 - clamped : clamped;
      }
      dropped = dropped || missed;
      continue;
    }
    if (missed) {
      values[i] = 0.0;
    } else if (isMissing(p)) {
      values[i] = p;
    } else {
      running = limitedWeight(running / clampedProbability(p, rule.meanEpsilon), rule.weightLimit);
      values[i] = running;
    }
  }
  if (!rule.subjectLevel) return;
  const double weight = limitedWeight(running, rule.weightLimit);
  for (int32_t i = 0; i < n; ++i) values[i] = codes[i] < 0 ? 0.0 : weight;
}

}  // namespace clustfit::workers
