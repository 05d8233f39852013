// The design z(j, k) of the log odds ratio of two rows of a cluster, log OR(j, k) = z'alpha, for
// the structures that need no design rows of their own: one common ratio, same or different
// group, one per pair of groups, one per pair of positions, one per cluster group. Pure; any
// thread.
#pragma once

#include <cstdint>

namespace clustfit::workers {

enum class PairStructure : int32_t {
  kCommon = 1,         // z = (1)
  kSameGroup = 2,      // (1, 0) for rows of the same group, else (0, 1)
  kGroupPairs = 3,     // one component per unordered pair of groups
  kUserPairs = 4,      // the user's design row of the position pair, shared by every cluster
  kClusterPairs = 5,   // the user's design row of the cluster's position pair
  kPositionPairs = 6,  // one component per pair of positions
  kClusterGroup = 7,   // one component per level of the cluster's group
};

// True for the structures pairDesign knows.
inline bool knownPairStructure(int32_t type) {
  return type == 1 || type == 2 || type == 3 || type == 6 || type == 7;
}

// True for the structures whose designs are rows given by the user.
inline bool userPairStructure(int32_t type) { return type == 4 || type == 5; }

// The rank of the position pair a < b among the d(d - 1)/2 pairs of d positions in row order:
// r(a, b) = a(d - 1) - a(a + 1)/2 + b - 1.
inline int32_t positionPairRank(int32_t a, int32_t b, int32_t d) {
  return a * (d - 1) - a * (a + 1) / 2 + b - 1;
}

// The component of a pair of group levels g and h among G levels: g itself for two rows of
// group g, else max + (min + 1)(G - 1) - min(min + 1)/2 (the pairs of different groups after
// the G same-group components, by the smaller level, then the larger).
inline int32_t groupPairComponent(int32_t g, int32_t h, int32_t levels) {
  if (g == h) return g;
  const int32_t lo = g < h ? g : h;
  const int32_t hi = g < h ? h : g;
  return hi + (lo + 1) * (levels - 1) - lo * (lo + 1) / 2;
}

// What a pair's design depends on besides the pair.
struct PairDesignInputs {
  int32_t structure;  // a PairStructure value
  int32_t ratios;     // q
  int32_t positions;  // d
  int32_t levels;     // G, the pair-grouping levels (kGroupPairs)
};

// z (q values) of rows at positions posJ != posK with pair-grouping levels groupJ, groupK, in a
// cluster whose group level is clusterGroup. A component outside 0 .. q - 1 leaves z zero.
inline void pairDesign(const PairDesignInputs& in,
                       int32_t posJ,
                       int32_t posK,
                       int32_t groupJ,
                       int32_t groupK,
                       int32_t clusterGroup,
                       double* z) {
  for (int32_t l = 0; l < in.ratios; ++l) z[l] = 0.0;
  int32_t at = 0;
  switch (static_cast<PairStructure>(in.structure)) {
    case PairStructure::kCommon:
      at = 0;
      break;
    case PairStructure::kSameGroup:
      at = groupJ == groupK ? 0 : 1;
      break;
    case PairStructure::kGroupPairs:
      at = groupPairComponent(groupJ, groupK, in.levels);
      break;
    case PairStructure::kPositionPairs:
      at = posJ < posK ? positionPairRank(posJ, posK, in.positions)
                       : positionPairRank(posK, posJ, in.positions);
      break;
    case PairStructure::kClusterGroup:
      at = clusterGroup;
      break;
    default:
      return;
  }
  if (at >= 0 && at < in.ratios) z[at] = 1.0;
}

}  // namespace clustfit::workers
