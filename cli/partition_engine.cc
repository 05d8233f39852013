// Opening a partition's engine: the fit's own request checks and provider, then intake only.
#include "cli/partition_engine.h"

#include <algorithm>
#include <utility>

#include "cli/computed_terms.h"
#include "cli/formula.h"
#include "hostkernel/faults.h"
#include "hostkernel/journal.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// The worst of the journal's entries as text, for an intake that failed.
std::string worstEntry(const CfJournal* journal) {
  const kernel::JournalEntry* worst = nullptr;
  std::vector<kernel::JournalEntry> entries = kernel::journalEntries(journal);
  for (const kernel::JournalEntry& entry : entries) {
    // The strict comparison keeps the earliest entry among those of equal severity. The pointer
    // refers into the local vector, so the text is converted before returning.
    if (worst == nullptr || entry.severity > worst->severity) worst = &entry;
  }
  return worst != nullptr ? kernel::utf16ToUtf8(worst->text) : std::string();
}

// The request of `args` over `table`, computed columns added first as the program adds them.
InputStatus checkedRequest(CsvTable* table, const RequestArgs& args, FitRequest* request) {
  int32_t threads = 1;
  if (InputStatus status = resolveThreadCount(args, kernel::hostCpuCount(), &threads);
      !status.ok()) {
    return status;
  }
  // A model that does not parse is not reported here: it adds no columns and goes on to
  // buildRequest. Computed columns must be in the table before that call, which checks the request
  // against the table.
  if (Formula formula; parseFormula(args.model, &formula).ok() && !formula.computed.empty()) {
    std::vector<ComputedFailures> failures;
    if (InputStatus status = addComputedColumns(formula.computed, table, &failures); !status.ok()) {
      return InputStatus::error("--model: " + status.message());
    }
  }
  return buildRequest(*table, args, threads, request);
}

}  // namespace

std::vector<PartitionLevels> PartitionEngine::levels(CsvTable table,
                                                     const RequestArgs& args,
                                                     InputStatus* input,
                                                     int64_t* usableRows,
                                                     ClusterSizes* clusters) {
  // Works on a copy, so the caller's arguments keep their event, reference and fixed levels for a
  // later open.
  RequestArgs own = args;
  own.event.reset();
  own.ref.reset();
  own.descending = false;
  own.fixedLevels.clear();
  FitRequest request;
  *input = checkedRequest(&table, own, &request);
  if (!input->ok()) return {};
  *usableRows = std::count(request.usable.begin(), request.usable.end(), uint8_t{1});
  // Needed here only to size the clusters. It is declared after the request and is gone before the
  // table and request it was built from.
  std::unique_ptr<DataProvider> provider;
  *input = DataProvider::create(table, request, &provider);
  if (!input->ok()) return {};
  *clusters = usableClusterSizes(request, *provider);
  // A separate set of rows for levels takes precedence when the request has one; otherwise the
  // usable rows give the levels.
  const std::vector<uint8_t>& rows = request.levelRows.empty() ? request.usable : request.levelRows;
  std::vector<int32_t> columns;
  for (const std::string& name : request.classNames) columns.push_back(table.findColumn(name));
  if (request.withinColumn >= 0) columns.push_back(request.withinColumn);
  std::vector<PartitionLevels> out;
  for (const int32_t column : columns) {
    const CsvColumn& data = table.columns[static_cast<size_t>(column)];
    out.push_back({data.name, data.isNumeric(), buildClassLevels(data, rows).texts, {}});
  }
  // The class response comes last and takes its levels from the request instead of building them
  // again. Its counts run over the usable rows even when levelRows gave the other variables their
  // levels.
  if (request.responseIsClass) {
    const CsvColumn& data = table.columns[static_cast<size_t>(request.responseColumn)];
    const CsvColumn* frequency = request.frequencyColumn >= 0
                                     ? &table.columns[static_cast<size_t>(request.frequencyColumn)]
                                     : nullptr;
    out.push_back({data.name,
                   data.isNumeric(),
                   request.responseLevels.texts,
                   usableLevelFrequencies(request.responseLevels, request.usable, frequency)});
  }
  return out;
}

std::unique_ptr<PartitionEngine> PartitionEngine::open(CsvTable table,
                                                       const RequestArgs& args,
                                                       InputStatus* input,
                                                       std::string* error) {
  // The constructor is private, so std::make_unique cannot be used. From here on every early
  // return destroys the engine, and its destructor releases whatever has been set up so far.
  std::unique_ptr<PartitionEngine> engine(new PartitionEngine());
  // Moved into the engine before the checks, because the request and the provider are made from
  // this table and stay with the engine as long as it does.
  engine->table_ = std::move(table);
  *input = checkedRequest(&engine->table_, args, &engine->request_);
  if (!input->ok()) return nullptr;
  *input = DataProvider::create(engine->table_, engine->request_, &engine->provider_);
  if (!input->ok()) return nullptr;
  const KernelObject* kernel = kernel::kernelObject();
  // Stored in the member at once, so the destructor releases it if a later step fails. The session
  // needs it from the start, so it comes first.
  engine->journal_ = kernel->createJournal(1024000, 1, nullptr, nullptr, u"clustfit partition");
  engine->session_ = EngineSession::open(engine->journal_, error, kLibrary);
  if (engine->session_ == nullptr) return nullptr;
  // The instance is reached through the session, which also has its lifetime; nothing here frees
  // it separately.
  EngineInstance* instance = engine->session_->createInstance(
      makeFitOptions(engine->request_, engine->provider_->provider()));
  if (instance == nullptr) {
    *error = "the engine could not create an instance for the partition";
    return nullptr;
  }
  kernel::GuardedFault fault;
  // The call into the engine library runs guarded, so a fault inside it comes back in `fault` and
  // is reported as a failed intake.
  const int32_t status = kernel::runGuarded(
      [instance] { return instance->entryPoints->readObservations(instance); }, &fault);
  // Any one of three signs is a failure: a fault, a nonzero status, or an error in the journal
  // even though the status is 0.
  if (fault.occurred || status != 0 ||
      engine->session_->worstSeverity() >= CLUSTFIT_SEVERITY_ERROR) {
    // Read before returning, since the return destroys the engine and releases the journal with
    // it.
    const std::string worst = worstEntry(engine->journal_);
    *error = "the engine could not take in the partition's rows" +
             (worst.empty() ? std::string() : ": " + worst);
    return nullptr;
  }
  return engine;
}

PartitionEngine::~PartitionEngine() {
  // The instance reports to the journal until it is gone.
  session_.reset();
  // Null when open failed before creating the journal. The table, request and provider are
  // members, destroyed only after this body, so they outlive the instance.
  if (journal_ != nullptr) kernel::kernelObject()->release(journal_);
}

}  // namespace clustfit::cli
