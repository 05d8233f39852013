// What the program adds to its own tables for a fit weighted for dropout.
#pragma once

#include <string>
#include <vector>

#include "cli/data_provider.h"
#include "cli/host_tables.h"
#include "cli/render.h"
#include "cli/request.h"

namespace clustfit::cli {

// "GEEModelInfo": the weighting and the number of missed visits (rows whose only missing value
// is the response); once the fit is formed, a note that it has no model-based standard errors.
void addDropoutRows(const FitRequest& request,
                    bool geeFormed,
                    DescribedRows* rows,
                    std::vector<std::string>* notes);

// After the engine refused dropout data (non-monotone missingness, a missed baseline visit, a
// missing dropout covariate on a row at risk): a note naming the first subject concerned, after
// the engine's message.
void addDropoutHints(const CsvTable& table,
                     const FitRequest& request,
                     const DataProvider& provider,
                     RunOutput* output);

}  // namespace clustfit::cli
