// Passes of one fit run in several processes, each over whole clusters of its own. Three flat
// forms cross between them: the intake totals (each partition's, added on the driver before its
// fit starts), the broadcast state of a pass (what the workers read besides their rows: the
// estimates, the active columns, the working correlation, the scale) and the pass's sums (the
// slot sums of estimation/slot_sums.h). The driver runs the engine's unchanged fitModel with a
// pass relay that asks every partition for its sums and puts their sum, added in partition
// order, into its only slot; the fold and the update that follow are the engine's own.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "include/clustfit/distributed.h"

namespace clustfit::distributed {

// Doubles of the intake totals' flat form for this instance (after readObservations).
int64_t totalsSize(const core::FitState* state);

// The instance's intake totals in flat form (totalsSize doubles).
void exportTotals(const core::FitState* state, double* out);

// Replaces the instance's intake totals and cluster statistics by those of `count` partitions:
// counts and sums added in partition order, the cluster sizes at their extremes. Gives
// CLUSTFIT_HOST_INVALID when the partitions disagree with the instance on the number of
// response levels.
core::Status addTotals(core::FitState* state, const double* const* parts, int32_t count);

// The broadcast state of pass `code` as the fit thread has it now.
std::vector<double> broadcastState(const core::FitState* state);

// After readObservations: the records fitModel prepares before its first pass.
core::Status preparePartition(core::FitState* state);

// Runs pass `code` over the instance's rows at `broadcast`, its sums (the slots' sums added in
// slot order) into *sums and its folded status into *status. CLUSTFIT_HOST_INVALID for a pass
// without a flat form or a broadcast of the wrong size.
core::Status runPartitionPass(core::FitState* state,
                              int32_t code,
                              const double* broadcast,
                              int64_t size,
                              std::vector<double>* sums,
                              int32_t* status);

// Sends every pass of the instance's fit through `relay` to `partitions` partitions.
core::Status installRelay(core::FitState* state,
                          int32_t partitions,
                          CfDistRelayFn relay,
                          void* context);

}  // namespace clustfit::distributed
