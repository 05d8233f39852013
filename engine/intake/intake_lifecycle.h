// Release and reset of intake's part of the FitState, called by the frame between runs and at
// destruction, and the closing of the intake file once its rows are with the workers. Only the
// thread running an entry point calls them; the workers must be idle.
#pragma once

#include "engine/core/fit_state.h"

namespace clustfit::intake {

// Closes the intake record file, releases its pool and gives the holder back to the instance
// pool. Nothing happens without an intake file.
void closeIntakeFile(core::FitState* state);

// Releases the subject tree with its pool of nodes and links; the tree's nodes are gone, so the
// next intake builds a new one.
void releaseSubjectTree(core::FitState* state);

// Prepares the next run: zeroes the counters, sums, response-level count and the derived row
// layout of the options copy; frees the per-level arrays, the design moments, the per-subject
// row counts and the previous-response buffer; closes the intake and pair-row files; releases
// the node pool and the subject, missing-pattern and pair trees.
void resetIntake(core::FitState* state);

// At destruction: closes the intake and pair-row files and releases the trees and the node pool.
// Arrays from the instance pool go with that pool.
void releaseIntake(core::FitState* state);

}  // namespace clustfit::intake
