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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/catalogue_labels.h"
#include "cli/commands.h"
#include "cli/computed_terms.h"
#include "cli/constraint_rows.h"
#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/dropout_output.h"
#include "cli/engine_session.h"
#include "cli/fit_checks.h"
#include "cli/fit_estimates.h"
#include "cli/fit_hints.h"
#include "cli/fit_messages.h"
#include "cli/host_tables.h"
#include "cli/log_odds_ratio_table.h"
#include "cli/model_info.h"
#include "cli/observation_stats.h"
#include "cli/pair_design_data.h"
#include "cli/progress.h"
#include "cli/render.h"
#include "cli/row_notes.h"
#include "cli/wald_tests.h"
#include "cli/weights_export.h"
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
    CLUSTFIT_RESULT_MISS_MODEL_ESTIMATES,
};

// One fit against one engine instance.
class FitRun {
 public:
  // `observationStats`: collect the per-observation statistics after a successful fit.
  FitRun(const FitRequest& request,
         const CsvTable& table,
         DataProvider* provider,
         bool observationStats,
         Progress* progress,
         const EngineHooks* hooks = nullptr)
      : request_(request),
        table_(table),
        provider_(provider),
        progress_(progress),
        hooks_(hooks),
        wantObservationStats_(observationStats) {}

  // Runs the fit and fills `output` (tables, messages, worst severity); gives the exit status.
  int run(RunOutput* output);

  // A problem of the input found once the engine has read the data (exit 2), or empty.
  const std::string& inputError() const { return inputError_; }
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
  // The inverse-probability weights the engine handed over (with --weights-out after a
  // successful fit weighted for dropout), in its order.
  const std::vector<double>& ipWeights() const { return ipWeights_; }
  // The estimates as the fit left them (before any score test), once fitModel has run.
  const FitEstimates& estimates() const { return estimates_; }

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
  // The options as intake derived them (item CLUSTFIT_RESULT_OPTIONS), or none.
  const FitOptions* derivedOptions();
  // The engine's estimates view (item 32), or none.
  const CfEstimatesView* estimatesView();
  // The host's tables of the fit in print order: "GEEModelInfo" (with the iteration's rows once
  // the GEE ran), "WorkingCorrelation", "FitStatistics" (without a subject), "FitCriteria".
  void buildResultTables();
  // "LogOddsRatios" of a log odds ratio fit.
  void buildLogOddsRatioTable(const CfEstimatesView& view);
  // A user pair design after intake: the positions it names must be the clusters'; then the
  // engine sorts the matrix or takes the pushed rows. False when the fit cannot go on.
  bool giveUserPairDesign();
  void addHostTable(CfTable* table);
  std::optional<kernel::TableContents> fetchTable(uint32_t item);
  void collectMessages(RunOutput* output) const;
  void runObservationStatistics();
  // Tests every effect but the intercept and adds "ScoreTests" to `output`.
  void runScoreTests(RunOutput* output);
  // Adds "WaldTests" of every effect but the intercept to `output`.
  void runWaldTests(RunOutput* output);
  // E doubles of result item `code` (37 to 39), or none.
  std::optional<std::vector<double>> scoreResults(uint32_t code);
  int32_t currentSeverity() const;

  const FitRequest& request_;
  const CsvTable& table_;
  DataProvider* provider_;
  Progress* progress_;
  const EngineHooks* hooks_ = nullptr;
  const KernelObject* kernel_ = kernel::kernelObject();
  CfJournal* journal_ = nullptr;
  std::unique_ptr<EngineSession> session_;
  EngineInstance* instance_ = nullptr;
  CfTable* modelInfo_ = nullptr;
  std::optional<kernel::TableContents> modelInfoCopy_;
  std::vector<kernel::TableContents> tables_;
  HostTableObject hostTables_;
  std::vector<kernel::TableContents> hostTableContents_;
  // "LogOddsRatios", printed after the estimate tables.
  std::optional<kernel::TableContents> logOddsRatioTable_;
  std::optional<DescribedRows> geeModelInfoRows_;
  double intakeSeconds_ = -1;
  double fitSeconds_ = -1;
  double obstatsSeconds_ = -1;
  double scoreTestSeconds_ = -1;
  int32_t estimableParameters_ = 0;
  std::unique_ptr<ObservationStatsCollector> obstats_;
  std::vector<double> ipWeights_;
  FitEstimates estimates_;
  bool wantObservationStats_ = false;
  std::string inputError_;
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
  session_ = hooks_ != nullptr ? EngineSession::open(journal_, &error, hooks_->library)
                               : EngineSession::open(journal_, &error);
  if (session_ == nullptr) {
    std::fprintf(stderr, "clustfit: %s\n", error.c_str());
    return false;
  }
  const FitOptions options =
      makeFitOptions(request_, progress_->countingProvider(provider_->provider(), table_.rowCount));
  // The engine's table object is the one that appeared with the instance; fits on other
  // threads must not create theirs in between.
  static std::mutex creating;
  CfTableObject* object = nullptr;
  {
    const std::lock_guard<std::mutex> lock(creating);
    const std::vector<CfTableObject*> before = kernel::liveTableObjects();
    instance_ = session_->createInstance(options);
    if (instance_ == nullptr) {
      std::fprintf(stderr, "clustfit: the engine could not create an instance\n");
      return false;
    }
    for (CfTableObject* candidate : kernel::liveTableObjects()) {
      if (std::find(before.begin(), before.end(), candidate) == before.end()) object = candidate;
    }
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
  progress_->stage("intake");
  Clock::time_point start = Clock::now();
  const bool intakeRan = guarded([&] { return entries->readObservations(instance_); }, &status);
  intakeSeconds_ = secondsSince(start);
  if (!intakeRan || status != 0 || session_->worstSeverity() >= CLUSTFIT_SEVERITY_ERROR) return;
  if (hooks_ != nullptr && hooks_->afterIntake && !hooks_->afterIntake(*session_, instance_)) {
    return;
  }
  fetchTables(kDescriptiveItems);
  if (request_.repeated()) takeGeeModelInfoRows();
  if (!giveUserPairDesign()) return;
  if (!faulted_ && entries->fitModel != nullptr) {
    progress_->stage("fitting");
    // Each GEE iteration reaches the journal as a progress text.
    if (progress_->enabled()) {
      kernel::setJournalWatcher(journal_, [this](std::u16string_view text) {
        progress_->detail(kernel::utf16ToUtf8(text));
      });
    }
    start = Clock::now();
    const bool fitRan = guarded([&] { return entries->fitModel(instance_); }, &status);
    fitSeconds_ = secondsSince(start);
    kernel::setJournalWatcher(journal_, nullptr);
    fitted_ = fitRan && status == 0 && session_->worstSeverity() < CLUSTFIT_SEVERITY_ERROR;
    if (fitted_ && request_.dropout.requested) ipWeights_ = collectWeights(instance_);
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
  // A numeric response has no levels to profile; its table would be empty. When the provider
  // holds only some of the fit's rows, a class response's counts are theirs unless the counts
  // of all the rows were given; events and trials come from the engine's added totals.
  const bool wholeCounts = hooks_ == nullptr || !hooks_->engineClusters ||
                           request_.formula.eventsTrials() || !request_.fixedResponseCounts.empty();
  const bool profiled =
      (request_.responseIsClass || request_.formula.eventsTrials()) && wholeCounts;
  for (const uint32_t item : items) {
    if (item == CLUSTFIT_RESULT_RESPONSE_PROFILE && !profiled) continue;
    if (std::optional<kernel::TableContents> table = fetchTable(item)) {
      tables_.push_back(std::move(*table));
    }
    if (faulted_) return;
  }
}

void FitRun::takeGeeModelInfoRows() {
  const FitOptions* derived = derivedOptions();
  if (derived == nullptr) return;
  FitOptions clustered = *derived;
  if (hooks_ != nullptr && hooks_->engineClusters && hooks_->clusters) {
    clustered.clusterTotal = hooks_->clusters->count;
    clustered.largestCluster = hooks_->clusters->largest;
    clustered.smallestCluster = hooks_->clusters->smallest;
  }
  geeModelInfoRows_ = geeModelInfoRows(request_,
                                       table_,
                                       *provider_,
                                       clustered,
                                       observationsUsed(tables_),
                                       hooks_ != nullptr && hooks_->engineClusters);
}

const FitOptions* FitRun::derivedOptions() {
  const FitOptions* derived = nullptr;
  uint64_t size = sizeof derived;
  int32_t status = 0;
  const EntryPointTable* entries = instance_->entryPoints;
  if (!guarded(
          [&] { return entries->queryResult(instance_, CLUSTFIT_RESULT_OPTIONS, &derived, &size); },
          &status) ||
      status != 0) {
    return nullptr;
  }
  return derived;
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
  if (geeModelInfoRows_ || geeFormed) {
    DescribedRows rows = geeModelInfoRows_.value_or(DescribedRows());
    if (geeFormed) {
      const DescribedRows fitRows = geeFitRows(view->gee, request_);
      rows.insert(rows.end(), fitRows.begin(), fitRows.end());
    }
    // Without a subject the fit statistics show the likelihood's scale (1 for a Poisson
    // model), while the model-based standard errors use the Pearson scale.
    std::vector<std::string> notes;
    if (geeFormed && !request_.repeated()) {
      notes.push_back(
          "The model-based standard errors use this scale; the scale in Fit Statistics is the "
          "maximum-likelihood one.");
    }
    if (request_.dropout.requested) addDropoutRows(request_, geeFormed, &rows, &notes);
    addHostTable(
        writeDescriptionTable(object, u"GEEModelInfo", "GEE Model Information", rows, notes));
  }
  if (view == nullptr) return;
  estimates_ = copyFitEstimates(*view);
  estimableParameters_ =
      geeFormed ? view->gee.parameterCount : view->parameterCount - view->freeScale;
  const bool logOddsRatios = request_.logOddsRatios.given();
  if (geeFormed && logOddsRatios) buildLogOddsRatioTable(*view);
  // Log odds ratios give every cluster a correlation of its own: there is no common matrix.
  if (geeFormed && request_.repeated() && !logOddsRatios) {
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
    addHostTable(
        writeCriterionTable(object,
                            u"FitStatistics",
                            catalogueLabel("CLUSTMSG_TABLE_FITSTATS", "Fit Statistics"),
                            fitStatisticsRows(view->fitStatistics,
                                              request_.distribution != CLUSTFIT_DIST_MULTINOMIAL)));
  }
  // QIC and QICu need the empirical covariance, which only a fit with a subject forms; a fit
  // weighted for dropout has no quasi-likelihood to form them from.
  if (geeFormed && request_.repeated() && !request_.dropout.requested) {
    addHostTable(writeCriterionTable(
        object, u"FitCriteria", "GEE Fit Criteria", fitCriteriaRows(view->gee)));
  }
}

bool FitRun::giveUserPairDesign() {
  const LogOddsRatioRequest& logor = request_.logOddsRatios;
  if (!logor.userDesign()) return true;
  const FitOptions* derived = derivedOptions();
  if (derived == nullptr) return false;
  const EntryPointTable* entries = instance_->entryPoints;
  int32_t status = 0;
  const auto d = static_cast<int32_t>(logor.positions.size());
  if (derived->corrDim != d) {
    inputError_ = "--logor " + logor.text + ": " + logor.file + " names " + std::to_string(d) +
                  " positions, the clusters have " + std::to_string(derived->corrDim) +
                  (request_.withinColumn >= 0 ? "" : " (the most rows of a subject)");
    return false;
  }
  if (logor.kind == LogOddsRatioKind::kUserPairs) {
    return guarded([&] { return entries->sortUserPairMatrix(instance_); }, &status) && status == 0;
  }
  const auto width = static_cast<size_t>(logor.pushRowWidth);
  for (size_t at = 0; width > 0 && at + width <= logor.pairValues.size(); at += width) {
    if (!guarded(
            [&] {
              return entries->addPairRow(
                  instance_, logor.pairValues.data() + at, static_cast<int32_t>(width));
            },
            &status) ||
        status != 0) {
      return false;
    }
  }
  return guarded([&] { return entries->endPairRows(instance_); }, &status) && status == 0 &&
         guarded([&] { return entries->orderPairRows(instance_); }, &status) && status == 0;
}

void FitRun::buildLogOddsRatioTable(const CfEstimatesView& view) {
  const LogOddsRatioRequest& logor = request_.logOddsRatios;
  const int32_t column = logor.groupColumn >= 0 ? logor.groupColumn : logor.clusterColumn;
  const ClassLevels* levels = column >= 0 ? provider_->classLevels(column) : nullptr;
  const std::vector<std::string> pairs = logOddsRatioPairTexts(
      logor,
      levels != nullptr ? levels->texts : std::vector<std::string>(),
      positionLabels(withinLevelTexts(request_, *provider_), view.gee.corrDim),
      view.gee.logOddsRatioCount);
  CfTable* table = writeLogOddsRatioTable(hostTables_.object(), view.gee, pairs, request_.alpha);
  if (table != nullptr) logOddsRatioTable_ = kernel::tableContents(table);
}

void FitRun::runObservationStatistics() {
  const EntryPointTable* entries = instance_->entryPoints;
  if (entries->observationStatistics == nullptr) return;
  progress_->stage("observation statistics");
  auto collector = std::make_unique<ObservationStatsCollector>(
      *provider_, table_.rowCount, request_.distribution == CLUSTFIT_DIST_MULTINOMIAL);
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
  // The engine takes a cumulative model's rows over its cutpoints and slopes.
  const int32_t levels = request_.responseLevels.levelCount();
  const bool cumulative = request_.distribution == CLUSTFIT_DIST_MULTINOMIAL &&
                          request_.link != CLUSTFIT_LINK_GENERALIZED_LOGIT;
  std::vector<int32_t> tested;
  std::vector<std::string> footnotes;
  progress_->stage("score tests");
  const auto effectCount = static_cast<int64_t>(design.effects().size());
  for (size_t g = 0; g < design.effects().size(); ++g) {
    const DesignEffect& effect = design.effects()[g];
    progress_->advance(static_cast<int64_t>(g), effectCount);
    if (effect.variables.empty()) continue;
    const auto index = static_cast<int32_t>(g);
    tested.push_back(index);
    ConstraintRows rows = effectConstraintRows(design, index);
    if (cumulative) rows = cumulativeConstraintRows(rows, design.columnCount(), levels - 1);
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

void FitRun::runWaldTests(RunOutput* output) {
  progress_->stage("Wald tests");
  const CfEstimatesView* view = estimatesView();
  const std::optional<EffectWaldTests> tests =
      view == nullptr ? std::nullopt
                      : effectWaldTests(provider_->design(), *view, request_.singular);
  if (!tests) {
    std::fprintf(stderr, "clustfit: --wald-tests: no Wald tests can be formed for this fit\n");
    return;
  }
  if (CfTable* table = writeEffectTestsTable(
          hostTables_.object(), u"WaldTests", tests->title, tests->rows, tests->footnotes)) {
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
    // Exports mark the aliased rows, which text shows by their zeros.
    const CfEstimatesView* view = estimatesView();
    if (view != nullptr && view->activeParameters != nullptr && view->designColumns > 0) {
      const std::string_view active(view->activeParameters,
                                    static_cast<size_t>(view->designColumns));
      for (kernel::TableContents& estimates : tables_) addAliasedColumn(&estimates, active);
    }
    output->tables.insert(output->tables.end(), tables_.begin(), tables_.end());
    if (logOddsRatioTable_) output->tables.push_back(*logOddsRatioTable_);
    if (wantObservationStats_ && !faulted_) runObservationStatistics();
  }
  // Before the score tests, whose refits replace the estimates the view shows.
  if (fitted_ && request_.waldTests && !faulted_) runWaldTests(output);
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
  // Errors and warnings reach the terminal wherever the tables go: errors always, warnings when
  // the tables are not printed as text on a terminal, which shows them below the tables.
  if (request.format != OutputFormat::kCsv) {
    const bool textOnTerminal = request.format == OutputFormat::kText && request.output.empty() &&
                                ::isatty(STDOUT_FILENO) != 0;
    std::fputs(
        renderMessagesText(output.messages, textOnTerminal ? kSeverityError : kSeverityWarning)
            .c_str(),
        stderr);
  }
  switch (request.format) {
    case OutputFormat::kJson:
      return writeText(renderJson(output) + "\n", request.output);
    case OutputFormat::kCsv:
      // Tables go to files; the messages still reach the reader, and messages.csv.
      std::fputs(renderMessagesText(output.messages, 0).c_str(), stderr);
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

int runFit(const FitRequest& request,
           const CsvTable& table,
           DataProvider* provider,
           RunOutput* output,
           FitProducts* products) {
  Progress silent(/*forced=*/false, /*quiet=*/true);
  FitRun run(request, table, provider, products->observationStatsWanted, &silent, products->hooks);
  output->status = run.run(output);
  if (const ObservationStatsCollector* stats = run.observationStats()) {
    products->observationStats = stats->rows();
  }
  products->estimates = run.estimates();
  products->estimableParameters = run.estimableParameters();
  if (request.dropout.requested && output->status == kExitOk &&
      !placeWeights(*provider, run.ipWeights(), &products->ipWeights).ok()) {
    products->ipWeights.clear();
  }
  return output->status;
}

// The data once more, for a run whose provider gave the numeric cells back as intake passed them
// and whose messages want cells after all: the numbers go into the same columns, whose
// addresses the provider keeps.
InputStatus reloadNumericCells(const RequestArgs& args,
                               char delimiter,
                               int32_t threads,
                               CsvTable* table) {
  CsvTable fresh;
  if (InputStatus status =
          readCsvFile(args.dataPath, {.delimiter = delimiter, .threads = threads}, &fresh);
      !status.ok()) {
    return status;
  }
  std::vector<ComputedFailures> failures;
  if (Formula formula; parseFormula(args.model, &formula).ok()) {
    if (InputStatus status = addComputedColumns(formula.computed, &fresh, &failures);
        !status.ok()) {
      return status;
    }
  }
  if (fresh.columns.size() != table->columns.size() || fresh.rowCount != table->rowCount) {
    return InputStatus::error("cannot read " + args.dataPath + " again: it changed during the fit");
  }
  for (size_t c = 0; c < table->columns.size(); ++c) {
    CsvColumn& column = table->columns[c];
    if (column.isNumeric() && column.borrowed.empty() && fresh.columns[c].isNumeric()) {
      column.numbers = std::move(fresh.columns[c].numbers);
    }
  }
  return InputStatus();
}

int runFitCommand(const RequestArgs& args) {
  const Clock::time_point start = Clock::now();
  const std::string& delimiter = args.delimiter;
  if (delimiter.size() != 1 || delimiter[0] == '"' || delimiter[0] == '\r' ||
      delimiter[0] == '\n') {
    return usageError("--delimiter " + delimiter +
                      ": must be one character other than a quote or a line break");
  }
  int32_t threads = 1;
  if (InputStatus status = resolveThreadCount(args, kernel::hostCpuCount(), &threads);
      !status.ok()) {
    return usageError(status.message());
  }
  // The engine sizes its workers by the host's processor count; --threads lowers it.
  if (args.threads) kernel::limitHostCpuCount(threads);
  Progress progress(args.progress, args.quiet);
  std::error_code sizeError;
  const auto fileBytes = static_cast<int64_t>(std::filesystem::file_size(args.dataPath, sizeError));
  progress.stage("reading " + args.dataPath, sizeError ? 0 : fileBytes);
  CsvTable table;
  if (InputStatus status =
          readCsvFile(args.dataPath, {.delimiter = delimiter[0], .threads = threads}, &table);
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
  if (InputStatus status = buildRequest(table, args, threads, &request); !status.ok()) {
    return usageError(status.message());
  }
  std::unique_ptr<DataProvider> provider;
  if (InputStatus status = DataProvider::create(table, request, &provider); !status.ok()) {
    return usageError(status.message());
  }
  if (InputStatus status = checkInitialValues(request, provider->design().columnCount());
      !status.ok()) {
    return usageError(status.message());
  }
  if (InputStatus status = resolveUserPairDesign(*provider, &request); !status.ok()) {
    return usageError(status.message());
  }
  // Read once, the cells go back to the system as intake passes them (the copy in the engine's
  // rows is what the fit uses); the per-observation statistics and the dropout weights read the
  // rows again after the fit.
  const bool discarding = request.obstats.empty() && !request.dropout.requested;
  if (discarding) provider->discardPassedRows(&table);
  const DataLines dataLines{args.dataPath, "", delimiter[0]};
  double readSeconds = 0;
  RunOutput output;
  std::optional<FitRun> run;
  const bool fitted = fitWithProgramMessages(
      {table, request, *provider, computedFailures, dataLines}, &output, [&](RunOutput* out) {
        if (request.memoryBytes) kernel::setRecordMemoryBudget(*request.memoryBytes);
        readSeconds = secondsSince(start);
        run.emplace(request,
                    table,
                    provider.get(),
                    /*observationStats=*/!request.obstats.empty(),
                    &progress);
        out->status = run->run(out);
        // The progress line goes before anything else is printed.
        progress.finish();
        if (discarding && (hintsReadCells(*out) || run->estimates().uncorrectableSubject >= 0)) {
          if (InputStatus status = reloadNumericCells(args, delimiter[0], threads, &table);
              !status.ok()) {
            std::fprintf(stderr, "clustfit: %s\n", status.message().c_str());
          }
        }
        return run->estimableParameters();
      });
  if (run && !run->inputError().empty()) return usageError(run->inputError());
  if (!fitted) {
    // Printed as a run that failed, in the requested format, with the notes that explain it.
    if (InputStatus written = writeOutput(request, output); !written.ok()) {
      return usageError(written.message());
    }
    return kExitEngineError;
  }
  addSandwichNotes(table, request, *provider, run->estimates(), &output);
  const InputStatus written = writeOutput(request, output);
  InputStatus weightsWritten;
  if (!request.dropout.weightsOut.empty() && output.status == kExitOk) {
    std::vector<double> byRow;
    weightsWritten = placeWeights(*provider, run->ipWeights(), &byRow);
    if (weightsWritten.ok())
      weightsWritten = writeWeights(request.dropout.weightsOut, table, byRow);
  }
  InputStatus obstatsWritten;
  if (!request.obstats.empty() && output.status == kExitOk) {
    if (const ObservationStatsCollector* stats = run->observationStats()) {
      obstatsWritten = stats->perLevel()
                           ? writeObservationLevelStats(request.obstats, table, stats->levelRows())
                           : writeObservationStats(request.obstats, table, stats->rows());
    } else {
      std::fprintf(stderr,
                   "clustfit: --obstats %s: the engine formed no per-observation statistics\n",
                   request.obstats.c_str());
      output.status = kExitEngineError;
    }
  }
  if (args.timing) {
    std::fprintf(stderr, "timing: read %.6f\n", readSeconds);
    if (run->intakeSeconds() >= 0)
      std::fprintf(stderr, "timing: intake %.6f\n", run->intakeSeconds());
    if (run->fitSeconds() >= 0) std::fprintf(stderr, "timing: fit %.6f\n", run->fitSeconds());
    if (run->obstatsSeconds() >= 0)
      std::fprintf(stderr, "timing: obstats %.6f\n", run->obstatsSeconds());
    if (run->scoreTestSeconds() >= 0)
      std::fprintf(stderr, "timing: score tests %.6f\n", run->scoreTestSeconds());
    std::fprintf(stderr, "timing: total %.6f\n", secondsSince(start));
  }
  if (!written.ok()) return usageError(written.message());
  if (!obstatsWritten.ok()) return usageError(obstatsWritten.message());
  if (!weightsWritten.ok()) return usageError(weightsWritten.message());
  return output.status;
}

}  // namespace clustfit::cli
