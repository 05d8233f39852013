// Fits that cannot be trusted: too few observations to fit at all (the program stops with exit
// status 1 before the engine), and too few clusters for the empirical covariance, whose sandwich
// is then singular (a warning in the messages and beside the tables concerned).
#pragma once

#include <cstdint>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/input_status.h"
#include "cli/render.h"
#include "cli/request.h"

namespace clustfit::cli {

// The clusters as the fit sees them: subjects with at least one usable row, sizes in usable
// rows (frequencies not counted); zeros without a subject or a usable row.
struct ClusterSizes {
  int32_t count = 0;
  int32_t largest = 0;
  int32_t smallest = 0;
};
ClusterSizes usableClusterSizes(const FitRequest& request, const DataProvider& provider);

// Fails when the usable observations (frequencies counted) are one, or no more than the
// estimable parameters of the design (its rank over the usable rows, plus the extra intercepts
// of a multinomial response).
InputStatus checkEnoughObservations(const CsvTable& table,
                                    const FitRequest& request,
                                    const DataProvider& provider);

// With a subject: when the clusters with a usable row are one, or fewer than
// `estimableParameters`, adds a warning message and a footnote to the "GEEModelInfo" and
// "GEEEmpPEst" tables of `output`.
void addClusterWarnings(const FitRequest& request,
                        const DataProvider& provider,
                        int32_t estimableParameters,
                        RunOutput* output);

}  // namespace clustfit::cli
