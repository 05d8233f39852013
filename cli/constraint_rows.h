// The hypothesis rows L of an effect's score test, over the design's columns (one per level of
// a class variable, the last level aliased by the engine when the model has an intercept).
// With the contrast matrix [I | -1] of each class variable (each level minus the last) and the
// averaging row (1/k, ..., 1/k) of a class variable with k levels, L holds on the effect's own
// columns the Kronecker product of the contrasts of its class variables, in the effect's
// variable order; on the columns of every effect that contains all the effect's variables plus
// only other class variables, the same contrasts times the averaging rows of those variables;
// zeros elsewhere, so an effect with an extra continuous variable is taken at zero of it.
// Without interactions L just selects the effect's columns.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/design.h"

namespace clustfit::cli {

struct ConstraintRows {
  int32_t count = 0;           // rows of L
  std::vector<double> values;  // count x columnCount, by rows
};

// L of effect `effect` (an index into design.effects()). The intercept, and an effect with a
// class variable of a single level, get no rows.
ConstraintRows effectConstraintRows(const ModelDesign& design, int32_t effect);

// The rows of a cumulative multinomial model, whose parameters are `cutpoints` intercepts
// followed by the design columns after the intercept: each row of `rows` (over `columns` design
// columns) with its intercept entry repeated for every cutpoint.
ConstraintRows cumulativeConstraintRows(const ConstraintRows& rows,
                                        int32_t columns,
                                        int32_t cutpoints);

// True when effect `outer` contains effect `inner` in the sense above: every variable of `inner`
// appears in `outer` as often as in `inner`, and what `outer` has besides are distinct class
// variables not among those of `inner` (so `x:x` does not contain `x`).
bool containsEffect(const DesignEffect& outer, const DesignEffect& inner);

}  // namespace clustfit::cli
