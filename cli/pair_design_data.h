// A user pair design (--logor matrix:FILE or pairs:FILE) resolved against the data: positions
// named by the --within levels of the usable rows (or 1, 2, ... without --within), every pair
// given once, and for pairs:FILE a complete block for every subject with usable rows. Subjects
// of the file that the fit does not use are passed over.
#pragma once

#include "cli/data_provider.h"
#include "cli/input_status.h"
#include "cli/request.h"

namespace clustfit::cli {

// Fills request->logOddsRatios' positions, pairValues and pushRowWidth. Failures name the
// option, the file and the pair, subject or position at fault. Nothing to do for other kinds.
InputStatus resolveUserPairDesign(const DataProvider& provider, FitRequest* request);

}  // namespace clustfit::cli
