// The fit command. The engine is driven in its documented order (readObservations, fitModel,
// then result queries); every call runs under the kernel's fault guard, and a fault on this
// thread ends the run with a severity-4 report and the instance destroyed. Tables are copied
// out of the engine's table object before the instance goes, since they die with it. The host's
// own tables of the fit ("GEEModelInfo", "WorkingCorrelation", "FitStatistics", "FitCriteria")
// are built from the engine's estimates view once fitModel has run. With --obstats the engine's
// per-observation records are collected after the fit; with --score-tests every effect but the
// intercept is tested last (the engine puts the fit back after each test), and what the tests
// report does not decide the exit status, which belongs to the fit.
#include "cli/fit_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/catalogue_labels.h"
#include "cli/commands.h"
#include "cli/computed_terms.h"
#include "cli/constraint_rows.h"
#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/engine_session.h"
#include "cli/fit_checks.h"
#include "cli/fit_hints.h"
#include "cli/host_tables.h"
#include "cli/model_info.h"
#include "cli/observation_stats.h"
#include "cli/render.h"
#include "cli/row_notes.h"
#include "hostkernel/faults.h"
#include "hostkernel/journal.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"
#include "hostkernel/table_extension.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/results.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "clustfit: %s\n", message.c_str());
  return kExitUsage;
}

// Engine tables in print order, split by the stage after which they exist.
constexpr uint32_t kDescriptiveItems[] = {
    CLUSTFIT_RESULT_CLASS_LEVELS,
    CLUSTFIT_RESULT_NOBS,
    CLUSTFIT_RESULT_RESPONSE_PROFILE,
    CLUSTFIT_RESULT_PARM_INFO,
};
constexpr uint32_t kEstimateItems[] = {
    CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES,
    CLUSTFIT_RESULT_MODEL_ESTIMATES,
};

// One fit against one engine instance.
class FitRun {
 public:
  FitRun(const FitRequest& request, const CsvTable& table, DataProvider* provider)
      : request_(request), table_(table), provider_(provider) {}

  // Runs the fit and fills `output` (tables, messages, worst severity); gives the exit status.
  int run(RunOutput* output);

  // Seconds spent in readObservations and in fitModel; negative for a stage that did not run.
  double intakeSeconds() const { return intakeSeconds_; }
  double fitSeconds() const { return fitSeconds_; }
  double obstatsSeconds() const { return obstatsSeconds_; }
  double scoreTestSeconds() const { return scoreTestSeconds_; }
  // Regression parameters the fit estimated (aliased columns left out); 0 before a fit.
  int32_t estimableParameters() const { return estimableParameters_; }

  // The per-observation statistics the engine handed over (with --obstats after a successful
  // fit), or none.
  const ObservationStatsCollector* observationStats() const { return obstats_.get(); }

 private:
  // Calls `entry` under the fault guard. Gives false after a fault, which is reported at
  // severity 4 and ends the run.
  template <typename Entry>
  bool guarded(Entry&& entry, int32_t* status);
  bool openInstance();
  void buildModelInfo();
  // Runs readObservations and fitModel as far as the engine offers them and they succeed.
  void runEntryPoints();
  void fetchTables(std::span<const uint32_t> items);
  // The intake rows of "GEEModelInfo" from the cluster statistics intake derived (with a
  // subject); the table itself is written by buildResultTables.
  void takeGeeModelInfoRows();
  // The engine's estimates view (item 32), or none.
  const CfEstimatesView* estimatesView();
  // The host's tables of the fit in print order: "GEEModelInfo" (with the iteration's rows once
  // the GEE ran), "WorkingCorrelation", "FitStatistics" (without a subject), "FitCriteria".
  void buildResultTables();
  void addHostTable(CfTable* table);
  std::optional<kernel::TableContents> fetchTable(uint32_t item);
  void collectMessages(RunOutput* output) const;
  void runObservationStatistics();
  // Tests every effect but the intercept and adds "ScoreTests" to `output`.
  void runScoreTests(RunOutput* output);
  // E doubles of result item `code` (37 to 39), or none.
  std::optional<std::vector<double>> scoreResults(uint32_t code);
  int32_t currentSeverity() const;

  const FitRequest& request_;
  const CsvTable& table_;
  DataProvider* provider_;
  const KernelObject* kernel_ = kernel::kernelObject();
  CfJournal* journal_ = nullptr;
  std::unique_ptr<EngineSession> session_;
  EngineInstance* instance_ = nullptr;
  CfTable* modelInfo_ = nullptr;
  std::optional<kernel::TableContents> modelInfoCopy_;
  std::vector<kernel::TableContents> tables_;
  HostTableObject hostTables_;
  std::vector<kernel::TableContents> hostTableContents_;
  std::optional<TextRows> geeModelInfoRows_;
  double intakeSeconds_ = -1;
  double fitSeconds_ = -1;
  double obstatsSeconds_ = -1;
  double scoreTestSeconds_ = -1;
  int32_t estimableParameters_ = 0;
  std::unique_ptr<ObservationStatsCollector> obstats_;
  bool faulted_ = false;
  bool fitted_ = false;  // fitModel ran and succeeded
  bool canFit_ = false;  // the engine offers both readObservations and fitModel
};

template <typename Entry>
bool FitRun::guarded(Entry&& entry, int32_t* status) {
  kernel::GuardedFault fault;
  *status = kernel::runGuarded(entry, &fault);
  if (!fault.occurred) return true;
  kernel_->journalReport(journal_, CLUSTFIT_SEVERITY_ERROR, kernel::kFaultStatus, nullptr, 0);
  faulted_ = true;
  session_->destroyInstance();
  instance_ = nullptr;
  return false;
}

bool FitRun::openInstance() {
  std::string error;
  session_ = EngineSession::open(journal_, &error);
  if (session_ == nullptr) {
    std::fprintf(stderr, "clustfit: %s\n", error.c_str());
    return false;
  }
  const FitOptions options = makeFitOptions(request_, provider_->provider());
  const std::vector<CfTableObject*> before = kernel::liveTableObjects();
  instance_ = session_->createInstance(options);
  if (instance_ == nullptr) {
    std::fprintf(stderr, "clustfit: the engine could not create an instance\n");
    return false;
  }
  // The engine's table object is the one that appeared with the instance.
  CfTableObject* object = nullptr;
  for (CfTableObject* candidate : kernel::liveTableObjects()) {
    if (std::find(before.begin(), before.end(), candidate) == before.end()) object = candidate;
  }
  modelInfo_ = writeModelInfoTable(object, modelInfoRows(request_, table_));
  if (modelInfo_ != nullptr) modelInfoCopy_ = kernel::tableContents(modelInfo_);
  return true;
}

void FitRun::runEntryPoints() {
  const EntryPointTable* entries = instance_->entryPoints;
  canFit_ = entries->readObservations != nullptr && entries->fitModel != nullptr;
  if (session_->worstSeverity() >= CLUSTFIT_SEVERITY_ERROR) return;
  if (entries->readObservations == nullptr) return;
  int32_t status = 0;
  Clock::time_point start = Clock::now();
  const bool intakeRan = guarded([&] { return entries->readObservations(instance_); }, &status);
  intakeSeconds_ = secondsSince(start);
  if (!intakeRan || status != 0 || session_->worstSeverity() >= CLUSTFIT_SEVERITY_ERROR) return;
  fetchTables(kDescriptiveItems);
  if (request_.repeated()) takeGeeModelInfoRows();
  if (!faulted_ && entries->fitModel != nullptr) {
    start = Clock::now();
    const bool fitRan = guarded([&] { return entries->fitModel(instance_); }, &status);
    fitSeconds_ = secondsSince(start);
    fitted_ = fitRan && status == 0 && session_->worstSeverity() < CLUSTFIT_SEVERITY_ERROR;
  }
  // A fit that ended early still shows what it formed (the iteration count of a GEE that did
  // not converge, say); after a fault only the intake rows remain.
  buildResultTables();
}

std::optional<kernel::TableContents> FitRun::fetchTable(uint32_t item) {
  if (instance_ == nullptr) return std::nullopt;
  const EntryPointTable* entries = instance_->entryPoints;
  uint64_t size = 0;
  int32_t status = 0;
  if (!guarded([&] { return entries->queryResult(instance_, item, nullptr, &size); }, &status) ||
      status != 0 || size != sizeof(CfTable*)) {
    return std::nullopt;
  }
  CfTable* handle = nullptr;
  if (!guarded([&] { return entries->queryResult(instance_, item, &handle, &size); }, &status) ||
      status != 0 || handle == nullptr) {
    return std::nullopt;
  }
  return kernel::tableContents(handle);
}

void FitRun::fetchTables(std::span<const uint32_t> items) {
  // A numeric response has no levels to profile; its table would be empty.
  const bool profiled = request_.responseIsClass || request_.formula.eventsTrials();
  for (const uint32_t item : items) {
    if (item == CLUSTFIT_RESULT_RESPONSE_PROFILE && !profiled) continue;
    if (std::optional<kernel::TableContents> table = fetchTable(item)) {
      tables_.push_back(std::move(*table));
    }
    if (faulted_) return;
  }
}

void FitRun::takeGeeModelInfoRows() {
  const FitOptions* derived = nullptr;
  uint64_t size = sizeof derived;
  int32_t status = 0;
  const EntryPointTable* entries = instance_->entryPoints;
  if (!guarded(
          [&] { return entries->queryResult(instance_, CLUSTFIT_RESULT_OPTIONS, &derived, &size); },
          &status) ||
      status != 0 || derived == nullptr) {
    return;
  }
  geeModelInfoRows_ = geeModelInfoRows(request_, table_, *provider_, *derived);
}

const CfEstimatesView* FitRun::estimatesView() {
  if (instance_ == nullptr) return nullptr;
  const EntryPointTable* entries = instance_->entryPoints;
  const CfEstimatesView* view = nullptr;
  uint64_t size = sizeof view;
  int32_t status = 0;
  if (!guarded(
          [&] { return entries->queryResult(instance_, CLUSTFIT_RESULT_ESTIMATES, &view, &size); },
          &status) ||
      status != 0) {
    return nullptr;
  }
  return view;
}

void FitRun::addHostTable(CfTable* table) {
  if (table != nullptr) hostTableContents_.push_back(kernel::tableContents(table));
}

void FitRun::buildResultTables() {
  const CfEstimatesView* view = estimatesView();
  const bool geeFormed = view != nullptr && view->gee.formed != 0;
  CfTableObject* object = hostTables_.object();
  if (geeModelInfoRows_) {
    TextRows rows = *geeModelInfoRows_;
    if (geeFormed) {
      const TextRows fitRows = geeFitRows(view->gee);
      rows.insert(rows.end(), fitRows.begin(), fitRows.end());
    }
    addHostTable(
        writeDescriptionTable(object,
                              u"GEEModelInfo",
                              catalogueLabel("CLUSTMSG_TABLE_GEEMODINFO", "GEE Model Information"),
                              rows));
  }
  if (view == nullptr) return;
  estimableParameters_ =
      geeFormed ? view->gee.parameterCount : view->parameterCount - view->freeScale;
  if (geeFormed && request_.repeated()) {
    const std::vector<std::string> labels =
        positionLabels(withinLevelTexts(request_, *provider_), view->gee.corrDim);
    addHostTable(writeWorkingCorrelationTable(
        object,
        catalogueLabel("CLUSTMSG_TABLE_WORKCORR", "Working Correlation Matrix"),
        labels,
        view->gee));
  }
  // The initial model's statistics are formed only without a subject.
  if (!request_.repeated() && view->fitted != 0 &&
      !isMissing(view->fitStatistics.minus2LogLikelihood)) {
    addHostTable(writeCriterionTable(object,
                                     u"FitStatistics",
                                     catalogueLabel("CLUSTMSG_TABLE_FITSTATS", "Fit Statistics"),
                                     fitStatisticsRows(view->fitStatistics)));
  }
  // QIC and QICu need the empirical covariance, which only a fit with a subject forms.
  if (geeFormed && request_.repeated()) {
    addHostTable(writeCriterionTable(
        object, u"FitCriteria", "GEE Fit Criteria", fitCriteriaRows(view->gee)));
  }
}

void FitRun::runObservationStatistics() {
  const EntryPointTable* entries = instance_->entryPoints;
  if (entries->observationStatistics == nullptr) return;
  auto collector = std::make_unique<ObservationStatsCollector>(*provider_, table_.rowCount);
  int32_t status = 0;
  const Clock::time_point start = Clock::now();
  const bool ran = guarded(
      [&] {
        return entries->observationStatistics(instance_, collector->host(), collector->record());
      },
      &status);
  obstatsSeconds_ = secondsSince(start);
  if (ran && status == 0 && collector->misplaced() == 0) obstats_ = std::move(collector);
}

std::optional<std::vector<double>> FitRun::scoreResults(uint32_t code) {
  const EntryPointTable* entries = instance_->entryPoints;
  uint64_t size = 0;
  int32_t status = 0;
  if (!guarded([&] { return entries->queryResult(instance_, code, nullptr, &size); }, &status) ||
      status != 0 || size == 0 || size % sizeof(double) != 0) {
    return std::nullopt;
  }
  std::vector<double> values(size / sizeof(double));
  if (!guarded([&] { return entries->queryResult(instance_, code, values.data(), &size); },
               &status) ||
      status != 0) {
    return std::nullopt;
  }
  return values;
}

void FitRun::runScoreTests(RunOutput* output) {
  const EntryPointTable* entries = instance_->entryPoints;
  if (entries->scoreRequest == nullptr) return;
  const Clock::time_point start = Clock::now();
  int32_t status = 0;
  if (!guarded([&] { return entries->scoreRequest(instance_, nullptr, 0, -1); }, &status)) return;
  if (status != 0) {
    std::fprintf(stderr, "clustfit: --score-tests: no score tests can be formed for this fit\n");
    return;
  }
  const ModelDesign& design = provider_->design();
  std::vector<int32_t> tested;
  std::vector<std::string> footnotes;
  for (size_t g = 0; g < design.effects().size(); ++g) {
    const DesignEffect& effect = design.effects()[g];
    if (effect.variables.empty()) continue;
    const auto index = static_cast<int32_t>(g);
    tested.push_back(index);
    const ConstraintRows rows = effectConstraintRows(design, index);
    const size_t before = kernel::journalEntries(instance_->journal).size();
    int32_t result = -1;
    if (rows.count > 0 &&
        !guarded(
            [&] { return entries->scoreRequest(instance_, rows.values.data(), rows.count, index); },
            &result)) {
      return;
    }
    if (result == 0) continue;
    bool converged = true;
    bool failed = false;
    const std::vector<kernel::JournalEntry> entriesNow = kernel::journalEntries(instance_->journal);
    for (size_t i = before; i < entriesNow.size(); ++i) {
      converged &= messageSymbol(entriesNow[i].code) != "CLUSTMSG_GEECONVERGE_FAILURE";
      failed |= entriesNow[i].severity >= CLUSTFIT_SEVERITY_ERROR;
    }
    std::string why =
        "no estimable parameter is tested, or the information is singular under "
        "its hypothesis";
    if (!converged) {
      why = "the fit under its hypothesis did not converge";
    } else if (failed) {
      why = "the fit under its hypothesis failed";
    }
    footnotes.push_back("No score statistic for " + effect.name + ": " + why + ".");
  }
  const std::optional<std::vector<double>> df = scoreResults(CLUSTFIT_RESULT_SCORE_DF);
  const std::optional<std::vector<double>> chiSquare = scoreResults(CLUSTFIT_RESULT_SCORE_CHISQ);
  const std::optional<std::vector<double>> p = scoreResults(CLUSTFIT_RESULT_SCORE_P);
  scoreTestSeconds_ = secondsSince(start);
  if (!df || !chiSquare || !p) return;
  std::vector<ScoreTestRow> rows;
  const double m = missingValue();
  for (const int32_t index : tested) {
    const auto at = static_cast<size_t>(index);
    ScoreTestRow row{design.effects()[at].name, m, m, m};
    if (at < df->size() && at < chiSquare->size() && at < p->size() &&
        !isMissing((*chiSquare)[at])) {
      row.degreesOfFreedom = (*df)[at];
      row.chiSquare = (*chiSquare)[at];
      row.pValue = (*p)[at];
    }
    rows.push_back(row);
  }
  if (CfTable* table =
          writeScoreTestsTable(hostTables_.object(), "Generalized Score Tests", rows, footnotes)) {
    output->tables.push_back(kernel::tableContents(table));
  }
}

int32_t FitRun::currentSeverity() const {
  const int32_t engine = session_ ? session_->worstSeverity() : 0;
  return std::max(engine, kernel::journalWorstSeverity(journal_));
}

void FitRun::collectMessages(RunOutput* output) const {
  for (const kernel::JournalEntry& entry : kernel::journalEntries(journal_)) {
    JournalMessage message;
    message.severity = entry.severity;
    message.code = entry.code;
    message.symbol = messageSymbol(entry.code);
    message.text = kernel::utf16ToUtf8(entry.text);
    output->messages.push_back(std::move(message));
  }
}

int FitRun::run(RunOutput* output) {
  journal_ = kernel_->createJournal(1024000, 1, nullptr, nullptr, u"clustfit");
  const bool opened = openInstance();
  if (opened) runEntryPoints();
  // "ModelInfo" as the engine finds it (item 6), else the copy taken when it was built.
  std::optional<kernel::TableContents> modelInfo = fetchTable(CLUSTFIT_RESULT_MODEL_INFO);
  if (!modelInfo) modelInfo = modelInfoCopy_;
  if (modelInfo) output->tables.push_back(std::move(*modelInfo));
  output->tables.insert(output->tables.end(), tables_.begin(), tables_.end());
  // The host's own result tables come between the descriptive tables and the estimates.
  output->tables.insert(output->tables.end(), hostTableContents_.begin(), hostTableContents_.end());
  if (fitted_) {
    tables_.clear();
    fetchTables(kEstimateItems);
    output->tables.insert(output->tables.end(), tables_.begin(), tables_.end());
    if (!request_.obstats.empty() && !faulted_) runObservationStatistics();
  }
  const int32_t beforeTests = currentSeverity();
  if (fitted_ && request_.scoreTests && !faulted_) runScoreTests(output);
  const int32_t afterTests = currentSeverity();
  const int32_t engineWorst = session_ ? session_->worstSeverity() : 0;
  // Destroys the instance (the tables were copied); anything it reports still gets collected.
  session_.reset();
  output->worstSeverity = std::max(engineWorst, kernel::journalWorstSeverity(journal_));
  collectMessages(output);
  kernel_->release(journal_);
  // A score test whose refit failed leaves its error in the messages, not in the exit status.
  const int32_t statusSeverity =
      output->worstSeverity > afterTests ? output->worstSeverity : beforeTests;
  if (!opened || faulted_ || statusSeverity >= CLUSTFIT_SEVERITY_ERROR) {
    return kExitEngineError;
  }
  if (!canFit_) {
    std::fprintf(stderr, "clustfit: this engine build does not fit models yet\n");
    return kExitEngineError;
  }
  return fitted_ ? kExitOk : kExitEngineError;
}

InputStatus writeText(const std::string& text, const std::string& path) {
  if (path.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return InputStatus();
  }
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file.flush()) return InputStatus::error("--output " + path + ": cannot write the file");
  return InputStatus();
}

InputStatus writeOutput(const FitRequest& request, const RunOutput& output) {
  switch (request.format) {
    case OutputFormat::kJson:
      return writeText(renderJson(output) + "\n", request.output);
    case OutputFormat::kCsv:
      // Tables go to files; the messages still reach the reader.
      for (const JournalMessage& message : output.messages) {
        std::fprintf(
            stderr, "%s%s\n", severityLabel(message.severity).c_str(), message.text.c_str());
      }
      if (InputStatus status = writeCsvTables(output, request.output); !status.ok()) {
        return InputStatus::error("--output " + request.output + ": " + status.message());
      }
      return InputStatus();
    case OutputFormat::kText:
      break;
  }
  return writeText(renderText(output), request.output);
}

}  // namespace

int runFitCommand(const RequestArgs& args) {
  const Clock::time_point start = Clock::now();
  const std::string& delimiter = args.delimiter;
  if (delimiter.size() != 1 || delimiter[0] == '"' || delimiter[0] == '\r' ||
      delimiter[0] == '\n') {
    return usageError("--delimiter " + delimiter +
                      ": must be one character other than a quote or a line break");
  }
  int32_t threads = 0;
  if (InputStatus status = parseThreadsOption(args, &threads); !status.ok()) {
    return usageError(status.message());
  }
  if (threads > 0) kernel::limitHostCpuCount(threads);
  CsvTable table;
  if (InputStatus status = readCsvFile(args.dataPath, {.delimiter = delimiter[0]}, &table);
      !status.ok()) {
    return usageError(status.message());
  }
  // I(...) terms become columns of their own before the request names its variables; a formula
  // that does not parse is reported by the request's checks.
  std::vector<ComputedFailures> computedFailures;
  if (Formula formula; parseFormula(args.model, &formula).ok()) {
    if (InputStatus status = addComputedColumns(formula.computed, &table, &computedFailures);
        !status.ok()) {
      return usageError("--model: " + status.message());
    }
  }
  FitRequest request;
  if (InputStatus status = buildRequest(table, args, kernel::hostCpuCount(), &request);
      !status.ok()) {
    return usageError(status.message());
  }
  const std::vector<JournalMessage> notes =
      inputNotes(table, request, computedFailures, DataLines{args.dataPath, "", delimiter[0]});
  std::unique_ptr<DataProvider> provider;
  if (InputStatus status = DataProvider::create(table, request, &provider); !status.ok()) {
    return usageError(status.message());
  }
  if (InputStatus status = checkInitialValues(request, provider->design().columnCount());
      !status.ok()) {
    return usageError(status.message());
  }
  const DataLines dataLines{args.dataPath, "", delimiter[0]};
  if (InputStatus status = checkEnoughObservations(table, request, *provider); !status.ok()) {
    // Printed as a run that failed, in the requested format, with the notes that explain it.
    RunOutput refused;
    refused.status = kExitEngineError;
    refused.worstSeverity = CLUSTFIT_SEVERITY_ERROR;
    refused.messages = notes;
    refused.messages.push_back({CLUSTFIT_SEVERITY_ERROR, 0, "", status.message() + "."});
    if (InputStatus written = writeOutput(request, refused); !written.ok()) {
      return usageError(written.message());
    }
    return kExitEngineError;
  }
  if (request.memoryBytes) kernel::setRecordMemoryBudget(*request.memoryBytes);

  const double readSeconds = secondsSince(start);

  RunOutput output;
  FitRun run(request, table, provider.get());
  output.status = run.run(&output);
  output.messages.insert(output.messages.begin(), notes.begin(), notes.end());
  addMessageHints(table, request, *provider, dataLines, &output);
  addClusterWarnings(request, *provider, run.estimableParameters(), &output);
  const InputStatus written = writeOutput(request, output);
  InputStatus obstatsWritten;
  if (!request.obstats.empty() && output.status == kExitOk) {
    if (const ObservationStatsCollector* stats = run.observationStats()) {
      obstatsWritten = writeObservationStats(request.obstats, table, stats->rows());
    } else {
      std::fprintf(stderr,
                   "clustfit: --obstats %s: the engine formed no per-observation statistics\n",
                   request.obstats.c_str());
      output.status = kExitEngineError;
    }
  }
  if (args.timing) {
    std::fprintf(stderr, "timing: read %.6f\n", readSeconds);
    if (run.intakeSeconds() >= 0)
      std::fprintf(stderr, "timing: intake %.6f\n", run.intakeSeconds());
    if (run.fitSeconds() >= 0) std::fprintf(stderr, "timing: fit %.6f\n", run.fitSeconds());
    if (run.obstatsSeconds() >= 0)
      std::fprintf(stderr, "timing: obstats %.6f\n", run.obstatsSeconds());
    if (run.scoreTestSeconds() >= 0)
      std::fprintf(stderr, "timing: score tests %.6f\n", run.scoreTestSeconds());
    std::fprintf(stderr, "timing: total %.6f\n", secondsSince(start));
  }
  if (!written.ok()) return usageError(written.message());
  if (!obstatsWritten.ok()) return usageError(obstatsWritten.message());
  return output.status;
}

}  // namespace clustfit::cli
