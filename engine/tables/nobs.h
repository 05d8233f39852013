// The "NObs" table: the observation counts and sums of the last intake, one row per statistic
// with its value in "N", and every statistic also as a column of its own.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"

namespace clustfit::tables {

// Builds "NObs" (title "Number of Observations") from state->intake.totals. Rows: observations
// read and used; with a frequency variable the frequencies read and used; with a weight
// variable the sum of weights; with a binary distribution (code 2) the events and trials.
// Statistic columns: the same, plus the missing count when it is not 0. Gives 0, or -1 when
// the table or a column cannot be created (no table is left then). Fit thread only.
core::Status buildNObs(core::FitState* state);

}  // namespace clustfit::tables
