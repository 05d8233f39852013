// An engine instance over one partition of a fit whose clusters lie in several processes: the
// request checked against the partition's rows as for any fit, the data provider built, the
// engine library for such fits loaded and its intake run. The instance then stays, holding the
// partition's rows in the engine's layout, for the passes the driver asks of it.
#pragma once

#include <memory>
#include <string>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/engine_session.h"
#include "cli/input_status.h"
#include "cli/request.h"

namespace clustfit::cli {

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
