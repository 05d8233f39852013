// Fits that cannot be trusted: too few observations to fit at all (the program stops with exit
// status 1 before the engine), and too few clusters for the empirical covariance, whose sandwich
// is then singular (a warning in the messages and beside the tables concerned).
#pragma once

#include <cstdint>
#include <string>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/fit_estimates.h"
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

// "Mancl-DeRouen", "Kauermann-Carroll" or "Robust" for a CLUSTFIT_SANDWICH_* code.
std::string sandwichLabel(int32_t sandwich);

// With --sandwich md or kc and an empirical covariance: titles "GEEEmpPEst" after the correction
// the fit applied, or, when the fit fell back to the usual sandwich (a cluster whose leverage
// reaches 1), adds a warning naming that cluster's subject, in the messages and beside the table.
void addSandwichNotes(const CsvTable& table,
                      const FitRequest& request,
                      const DataProvider& provider,
                      const FitEstimates& estimates,
                      RunOutput* output);

}  // namespace clustfit::cli
