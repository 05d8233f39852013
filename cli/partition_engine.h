// An engine instance over one partition of a fit whose clusters lie in several processes: the
// request checked against the partition's rows as for any fit, the data provider built, the
// engine library for such fits loaded and its intake run. The instance then stays, holding the
// partition's rows in the engine's layout, for the passes the driver asks of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/engine_session.h"
#include "cli/fit_checks.h"
#include "cli/input_status.h"
#include "cli/request.h"

namespace clustfit::cli {

// The levels a partition's usable rows give one variable whose levels shape the design or the
// positions (class variables, the within-subject variable, a class response).
struct PartitionLevels {
  std::string name;
  bool numeric = false;
  std::vector<std::string> texts;  // in level order
  // The response only: the frequencies of its usable rows at each level (floored, 1 a row
  // without a frequency variable), as its profile counts them.
  std::vector<int64_t> counts;
};

class PartitionEngine {
 public:
  // The library the distributed fits load in place of the plug-in.
  static constexpr const char* kLibrary = "clustfitdist";

  // Checks `args` against `table` (kept by the engine), builds the provider, creates the
  // instance with one worker thread per the request and runs readObservations. A failed check
  // of the request fills *input; an engine that fails fills *error; both give none.
  static std::unique_ptr<PartitionEngine> open(CsvTable table,
                                               const RequestArgs& args,
                                               InputStatus* input,
                                               std::string* error);
  // The levels of `table`'s usable rows for every variable RequestArgs::fixedLevels may name,
  // found by the same request checks as open's (without --event, --ref and --descending, which a
  // partition lacking the level named would refuse), in *usableRows the number of those rows
  // and in *clusters the subjects that have one (with their sizes). A failed check fills *input.
  static std::vector<PartitionLevels> levels(CsvTable table,
                                             const RequestArgs& args,
                                             InputStatus* input,
                                             int64_t* usableRows,
                                             ClusterSizes* clusters);
  ~PartitionEngine();
  PartitionEngine(const PartitionEngine&) = delete;
  PartitionEngine& operator=(const PartitionEngine&) = delete;

  EngineInstance* instance() const { return session_->instance(); }
  const EngineSession& session() const { return *session_; }

 private:
  PartitionEngine() = default;
  CsvTable table_;
  FitRequest request_;
  std::unique_ptr<DataProvider> provider_;
  CfJournal* journal_ = nullptr;
  std::unique_ptr<EngineSession> session_;
};

}  // namespace clustfit::cli
