// `clustfit fit DATA.csv --model "..." [options]`: reads the data, checks the request, builds the
// data provider and the options record, drives the engine's entry points, collects the engine's
// and the host's tables with the journal's messages, and prints or exports them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/engine_session.h"
#include "cli/fit_checks.h"
#include "cli/fit_estimates.h"
#include "cli/observation_stats.h"
#include "cli/render.h"
#include "cli/request.h"

namespace clustfit::cli {

// Runs one fit; gives the exit status: 0 when the worst severity is below 4, 1 after an engine
// error (or an engine build that cannot fit yet), 2 for a usage or input error (reported on
// stderr as "clustfit: <option>: <message>").
int runFitCommand(const RequestArgs& args);

// What a fit gives beyond its tables and messages, copied out before the instance goes.
// A caller's say in how a fit drives the engine (the Python package's distributed fit): which
// engine library to load and what to do with the instance between readObservations and fitModel.
struct EngineHooks {
  std::string library = "clustfit";
  // Called once intake has succeeded; false ends the run before fitModel (as a failed fit).
  std::function<bool(const EngineSession& session, EngineInstance* instance)> afterIntake;
  // The provider holds only some of the fit's rows (the engine's cluster statistics are used).
  bool engineClusters = false;
  // With engineClusters: the clusters of all the fit's rows as the program counts them (the
  // subjects with a usable row), in place of the engine's, which count every subject read.
  std::optional<ClusterSizes> clusters;
};

struct FitProducts {
  // How to drive the engine; none for the plug-in as the program drives it.
  const EngineHooks* hooks = nullptr;
  // Asked for: the per-observation statistics of a successful fit.
  bool observationStatsWanted = false;
  // One per table row when asked for and formed; empty otherwise.
  std::vector<ObservationStatValues> observationStats;
  FitEstimates estimates;
  // A fit weighted for dropout: the inverse-probability weight of each table row, the missing
  // value on rows the fit did not use; empty otherwise.
  std::vector<double> ipWeights;
  // The parameters the fit could estimate (for the few-clusters warning).
  int32_t estimableParameters = 0;
};

// One fit of a checked request over `table` through `provider`, driven as the fit command
// drives it but printing none of its results: fills `output` (tables in print order, the
// journal's messages, the worst severity and the exit status, which it also gives) and
// `products`. Fits of different requests and providers may run at the same time on different
// threads.
int runFit(const FitRequest& request,
           const CsvTable& table,
           DataProvider* provider,
           RunOutput* output,
           FitProducts* products);

}  // namespace clustfit::cli
