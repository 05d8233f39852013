// What the program adds to its own tables for a fit weighted for dropout.
#pragma once

#include <string>
#include <vector>

#include "cli/host_tables.h"
#include "cli/request.h"

namespace clustfit::cli {

// "GEEModelInfo": the weighting and the number of missed visits (rows whose only missing value
// is the response); once the fit is formed, a note that it has no model-based standard errors.
void addDropoutRows(const FitRequest& request,
                    bool geeFormed,
                    DescribedRows* rows,
                    std::vector<std::string>* notes);

}  // namespace clustfit::cli
