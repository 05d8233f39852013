// Constraint rows of an effect's score test. Every entry is formed directly from the levels of
// its column's combination, looked up by variable, so an effect whose variables stand in another
// order inside a containing effect gets the same hypothesis.
#include "cli/constraint_rows.h"

#include <algorithm>

namespace clustfit::cli {
namespace {

// Entry of row `contrast` of [I | -1] (k levels) at `level`.
double contrastEntry(int32_t contrast, int32_t level, int32_t k) {
  // For k = 3 the rows are (1, 0, -1) and (0, 1, -1). Callers keep `contrast` below k - 1, so this
  // test cannot catch the last level.
  if (level == contrast) return 1.0;
  return level == k - 1 ? -1.0 : 0.0;
}

// Works on a copy, because the order of an effect's own variables decides its column layout.
std::vector<int32_t> sorted(std::vector<int32_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

bool has(const std::vector<int32_t>& values, int32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Where each class variable of `inner` stands among those of `outer`, and the product of 1/k
// over the class variables `outer` has besides.
struct Placement {
  // Parallel to the class variables of `inner`: for a inside b:a it holds the single position 1.
  std::vector<int32_t> positions;
  double averaging = 1.0;
};

// Call only when containsEffect(outer, inner) holds; a variable not found would give a position
// past the end.
Placement place(const ModelDesign& design, const DesignEffect& outer, const DesignEffect& inner) {
  Placement placement;
  for (const int32_t v : inner.classVariables) {
    const auto at = std::find(outer.classVariables.begin(), outer.classVariables.end(), v);
    placement.positions.push_back(static_cast<int32_t>(at - outer.classVariables.begin()));
  }
  for (const int32_t w : outer.classVariables) {
    if (!has(inner.classVariables, w)) {
      // Extra variables with 2 and 3 levels give 1/2 * 1/3 = 1/6.
      placement.averaging /= design.classVariables()[static_cast<size_t>(w)].levelCount;
    }
  }
  return placement;
}

}  // namespace

bool containsEffect(const DesignEffect& outer, const DesignEffect& inner) {
  if (inner.variables.empty() || outer.variables.empty()) return false;
  // Compared as sorted lists, so order is ignored but repeats count: x:x differs from x.
  if (sorted(outer.continuousVariables) != sorted(inner.continuousVariables)) return false;
  // Each variable of `inner` strikes out one occurrence, leaving what `outer` has besides.
  std::vector<int32_t> extra = outer.classVariables;
  for (const int32_t v : inner.classVariables) {
    const auto at = std::find(extra.begin(), extra.end(), v);
    if (at == extra.end()) return false;
    extra.erase(at);
  }
  // The same variables in any order are no containment; effectConstraintRows adds the effect's own
  // columns itself.
  if (extra.empty()) return false;
  extra = sorted(extra);
  if (std::adjacent_find(extra.begin(), extra.end()) != extra.end()) return false;
  return std::none_of(
      extra.begin(), extra.end(), [&](int32_t w) { return has(inner.classVariables, w); });
}

// Collects the effect and those containing it, then fills each row column by column as averaging
// weight times one contrast entry per class variable. Columns of other effects keep their initial
// zeros.
ConstraintRows effectConstraintRows(const ModelDesign& design, int32_t effect) {
  ConstraintRows out;
  const std::vector<DesignEffect>& effects = design.effects();
  const DesignEffect& inner = effects[static_cast<size_t>(effect)];
  if (inner.variables.empty()) return out;
  std::vector<int32_t> levels;
  // Stays 1 for a purely continuous effect: its one row has no contrasts to multiply, so its own
  // column gets 1.
  int32_t count = 1;
  for (const int32_t v : inner.classVariables) {
    const int32_t k = design.classVariables()[static_cast<size_t>(v)].levelCount;
    // Returns with count still 0, and keeps levels - 1 from being a zero divisor when rows are
    // decoded below.
    if (k < 2) return out;
    levels.push_back(k);
    count *= k - 1;
  }
  const size_t columns = static_cast<size_t>(design.columnCount());
  out.count = count;
  out.values.assign(static_cast<size_t>(count) * columns, 0.0);

  std::vector<const DesignEffect*> related;
  std::vector<Placement> placements;
  for (size_t g = 0; g < effects.size(); ++g) {
    if (static_cast<int32_t>(g) == effect) {
      Placement own;
      for (size_t i = 0; i < inner.classVariables.size(); ++i) {
        own.positions.push_back(static_cast<int32_t>(i));
      }
      related.push_back(&inner);
      placements.push_back(own);
    } else if (containsEffect(effects[g], inner)) {
      related.push_back(&effects[g]);
      placements.push_back(place(design, effects[g], inner));
    }
  }

  const size_t m = levels.size();
  std::vector<int32_t> contrast(m, 0);  // the row's contrast of each class variable
  for (int32_t row = 0; row < count; ++row) {
    int32_t rest = row;
    // Reads the row number as mixed-radix digits, the last variable changing fastest: with 3 and 3
    // levels, row 2 gives contrast 1 of the first and 0 of the second.
    for (size_t i = m; i-- > 0;) {
      contrast[i] = rest % (levels[i] - 1);
      rest /= levels[i] - 1;
    }
    double* values = out.values.data() + static_cast<size_t>(row) * columns;
    for (size_t r = 0; r < related.size(); ++r) {
      const DesignEffect& outer = *related[r];
      const Placement& placement = placements[r];
      for (int32_t c = 0; c < outer.levelCount; ++c) {
        // For a (3 levels) in a:b (b has 2), row 0 gets 0.5 * 1 at A's columns, 0 at B's and 0.5 *
        // -1 at C's.
        double value = placement.averaging;
        for (size_t i = 0; i < m; ++i) {
          const int32_t level = outer.combinationLevel(c, placement.positions[i]);
          value *= contrastEntry(contrast[i], level, levels[i]);
        }
        values[static_cast<size_t>(outer.firstColumn + c)] = value;
      }
    }
  }
  return out;
}

// Widens each row from `columns` to cutpoints + columns - 1 entries: with 3 cutpoints, (0, 1, 0,
// -1) becomes (0, 0, 0, 1, 0, -1). The first entry is taken as the intercept's, so the design must
// start with one.
ConstraintRows cumulativeConstraintRows(const ConstraintRows& rows,
                                        int32_t columns,
                                        int32_t cutpoints) {
  ConstraintRows out;
  out.count = rows.count;
  const auto width = static_cast<size_t>(columns);
  for (int32_t r = 0; r < rows.count; ++r) {
    const auto row = rows.values.begin() + static_cast<std::ptrdiff_t>(r * width);
    out.values.insert(out.values.end(), static_cast<size_t>(cutpoints), *row);
    out.values.insert(out.values.end(), row + 1, row + static_cast<std::ptrdiff_t>(width));
  }
  return out;
}

}  // namespace clustfit::cli
