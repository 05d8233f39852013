// The program's own messages around a fit, the same for the fit command and for fits of tables
// in memory: its notes on the input first, a refusal in place of the fit when the usable
// observations are too few, and after the fit the hints for the engine's messages and the
// few-cluster warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cli/computed_terms.h"
#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/render.h"
#include "cli/request.h"
#include "cli/row_notes.h"

namespace clustfit::cli {

// What the messages speak of: the table, the checked request and its provider, the computed
// terms that could not be formed on some rows, and how rows are named as lines.
struct FitInput {
  const CsvTable& table;
  const FitRequest& request;
  const DataProvider& provider;
  const std::vector<ComputedFailures>& computedFailures;
  const DataLines& lines;
};

// Runs `fit`, which fills `output` and gives the parameters it could estimate, between the
// program's messages. With too few usable observations `fit` is not run: `output` becomes a
// failed run (exit status 1) with the notes and the reason as an error, and the result is false.
bool fitWithProgramMessages(const FitInput& input,
                            RunOutput* output,
                            const std::function<int32_t(RunOutput*)>& fit);

}  // namespace clustfit::cli
