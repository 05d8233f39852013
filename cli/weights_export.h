// --weights-out FILE: the inverse-probability weights of a fit weighted for dropout, collected
// through the engine's emitWeights and written as a CSV of the input columns followed by
// "ip_weight", one row per input row in file order; rows the fit did not use (missed visits
// among them) get an empty cell.
#pragma once

#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/input_status.h"
#include "include/clustfit/engine.h"

namespace clustfit::cli {

// The weights the engine hands over, in its order (the workers' files: subjects by level,
// visits by position). Host thread; empty when the engine offers no emitWeights.
std::vector<double> collectWeights(EngineInstance* instance);

// Places the engine's weights on the data rows: the rows the fit used, ordered by subject
// level, then within-subject level, then file order. The missing value for every other row.
// Fails when the counts disagree.
InputStatus placeWeights(const DataProvider& provider,
                         const std::vector<double>& emitted,
                         std::vector<double>* byRow);

// Writes the CSV to `path`.
InputStatus writeWeights(const std::string& path,
                         const CsvTable& table,
                         const std::vector<double>& byRow);

}  // namespace clustfit::cli
