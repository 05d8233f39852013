// Order of a categorical response's levels and the ordering fields of its variable object.
// Levels are first sorted ascending (class_levels); `--descending` reverses that order, and the
// level index the engine sees is the position in the resulting order. A binary model gives the
// probability of the first ordered level unless `--event` names another level or `--ref` names
// the level not modelled; a generalized-logit model uses the last ordered level as reference
// unless `--ref` names one.
#pragma once

#include <cstdint>
#include <vector>

namespace clustfit::cli {

struct ResponseOrderRequest {
  int32_t levelCount = 0;    // levels of the response, sorted ascending
  bool multinomial = false;  // more than two levels are modelled (distribution 10)
  bool descending = false;   // --descending
  int32_t event = -1;        // ascending index of the --event level, or -1
  int32_t reference = -1;    // ascending index of the --ref level, or -1
};

// The ordering fields of CfVariableObject, in its order, and the level permutation.
struct ResponseOrder {
  // ordered[i] = ascending index of the level at ordered position i.
  std::vector<int32_t> ordered;
  int32_t eventLevel = 0;  // 0: 1 - index; -1: decided by orderKind; else the event's index
  // 0 default; -3 with --descending or --ref: with eventLevel -1 the modelled level of a binary
  // response is the one that is not referenceLevel.
  int32_t orderKind = 0;
  int32_t referenceLevel = 0;  // ordered index of the reference level
  int32_t eventGiven = 0;      // --event was given
  int32_t orderFlag = 0;       // --descending was given
};

// The order and fields for `request`. The caller has checked that `event` and `reference`
// are valid ascending indexes, not both the same level, and that neither is given for a
// multinomial response with a cumulative link (`event` is never given for a multinomial one).
ResponseOrder orderResponse(const ResponseOrderRequest& request);

}  // namespace clustfit::cli
