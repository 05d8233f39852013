// Cluster construction: divides the intake rows among the worker threads so that every
// cluster lies wholly in one worker, writes each worker's share cluster by cluster in subject
// order into the worker's own record file, points the workers' row views into their row
// buffers, measures the clusters and rejects data that break the clustering rules.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"

namespace clustfit::intake {

// The value cluster construction leaves in the options' badDataStatus.
inline constexpr int32_t kBadDataStatus = 518;

// Runs at the end of readObservations, with the intake file complete and, with a subject
// effect, every observation filed in the subject tree. Each worker i of the first n - 1 takes
// whole subjects in subject-level order until it holds at least ceil(N / n) rows (N intake
// rows, n workers); the last takes the rest. Sets colPosition, maxClusterSize, corrDim and the
// cluster statistics of the options copy, and each slot's workPool, recoveryPoint, rowBuffer,
// row views, record file, rowTarget, rowsPerBlock, clusterShare, rowCount and inMemory. When
// the rows are noted in the walk and written afterwards (several workers, intake rows in
// memory, no missingness model), the subject tree is released between the two.
// Gives 0; -1 after a reported error (CLUSTMSG_NOMEMORY, CLUSTMSG_NOUNIQUE_WITHINEFFECT,
// CLUSTMSG_ERROR_UNEQUAL_SUBFREQ, CLUSTMSG_CORRW_AR_MDEP_FAILURE, CLUSTMSG_BAD_USERWORKCORR or
// a missingness violation); or 2 when the pattern tree or its nodes cannot be allocated.
int32_t constructClusters(core::FitState* state);

}  // namespace clustfit::intake
