// The pair design rows of alternating logistic regressions that the host pushes after
// readObservations (a user design over position pairs, or one per cluster and pair), and the
// user design matrix given in the options. The pushed rows go to a record file and, when they
// are keyed, into a tree whose in-order walk gives them in key order; orderPairRows then
// copies them in that order into one instance-pool array, which the workers read during the
// fit. Only the thread running an entry point calls these, after readObservations.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::intake {

// The provider lacks the operations that turn the subject values of a row into a cluster.
inline constexpr int32_t kPairProviderMissing = static_cast<int32_t>(0x827FF003);

// Stores one pushed row of `count` doubles. With logorType 5 the first K values (K = the
// class variables of the subject effect) are the subject's values, given to the provider's
// variables and replaced by the subject level; the rest follow. Rows keyed by cluster (type 5)
// or by pair (pairKeyedByCluster) are filed in the pair tree under their first 3 (type 5
// keyed), 1 (type 5) or 2 (type 4 keyed) stored values. Gives 0; a provider status as is;
// kPairProviderMissing; CLUSTFIT_HOST_INVALID for a row whose length differs from the first
// row's or leaves no design values; -1 after reporting CLUSTMSG_NOMEMORY.
int32_t addPairRow(core::FitState* state, const double* values, int32_t count);

// The last row has been pushed: the pair file is finished (and marked in memory or not).
int32_t endPairRows(core::FitState* state);

// Copies the stored rows into orderedPairRows, in key order when a tree orders them (rows of
// equal keys in push order), else in push order; type 4 then takes them as the options'
// userPairValues. Gives 0, or -1 after reporting CLUSTMSG_NOMEMORY.
int32_t orderPairRows(core::FitState* state);

// Sorts the options' userPairValues, corrDim(corrDim - 1)/2 rows of corrParam + 2 doubles
// (two positions, then the row's design values), by the first position, then the second
// (Shell sort with halving gaps). Gives 0; CLUSTFIT_HOST_NO_MEMORY when the scratch row cannot
// be had; CLUSTFIT_HOST_INVALID when the options hold fewer values than those rows need.
int32_t sortUserPairMatrix(core::FitState* state);

}  // namespace clustfit::intake
