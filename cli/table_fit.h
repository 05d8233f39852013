// A fit of a request as typed against a table already in memory (read from a file or made of
// arrays), from the check of the request to the tables: what the fit command does between
// reading the data and printing, for callers that keep the results (the Python package).
#pragma once

#include "cli/csv_reader.h"
#include "cli/fit_command.h"
#include "cli/input_status.h"
#include "cli/render.h"
#include "cli/request.h"

namespace clustfit::cli {

struct TableFit {
  // A failed check of the request (exit status 2); nothing else is filled then.
  InputStatus input;
  RunOutput output;
  FitProducts products;
};

// Checks `args` against `table` (the default thread count is the host's processors), builds the
// data provider, and runs the fit with the per-observation statistics when
// `observationStats`. `--memory` sets the process-wide record memory budget for the fit's
// duration (fits running at the same time share it). `table` is only read: I(...) terms are
// computed into a table of their own that reads its numeric columns in place. Fits of different
// tables may run at the same time on different threads.
// `hooks`, when given, choose the engine library and act between intake and fitModel.
TableFit fitTable(const CsvTable& table,
                  const RequestArgs& args,
                  bool observationStats,
                  const EngineHooks* hooks = nullptr);

}  // namespace clustfit::cli
