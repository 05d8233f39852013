// The fit of a request against an in-memory table: request check, provider, engine run.
#include "cli/table_fit.h"

#include <cstdint>
#include <memory>

#include "cli/commands.h"
#include "cli/data_provider.h"
#include "cli/fit_checks.h"
#include "cli/fit_hints.h"
#include "cli/row_notes.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {

TableFit fitTable(const CsvTable& table, const RequestArgs& args, bool observationStats) {
  TableFit fit;
  fit.output.status = kExitUsage;
  int32_t threads = 1;
  fit.input = resolveThreadCount(args, kernel::hostCpuCount(), &threads);
  if (!fit.input.ok()) return fit;
  FitRequest request;
  fit.input = buildRequest(table, args, threads, &request);
  if (!fit.input.ok()) return fit;
  std::unique_ptr<DataProvider> provider;
  fit.input = DataProvider::create(table, request, &provider);
  if (!fit.input.ok()) return fit;
  fit.input = checkInitialValues(request, provider->design().columnCount());
  if (!fit.input.ok()) return fit;
  // The program's own notes on its input, as the fit command gives them.
  const DataLines rows;
  const std::vector<JournalMessage> notes = inputNotes(table, request, {}, rows);
  if (InputStatus enough = checkEnoughObservations(table, request, *provider); !enough.ok()) {
    fit.output.status = kExitEngineError;
    fit.output.worstSeverity = CLUSTFIT_SEVERITY_ERROR;
    fit.output.messages = notes;
    fit.output.messages.push_back({CLUSTFIT_SEVERITY_ERROR, 0, "", enough.message() + "."});
    return fit;
  }
  // The budget is the process's: it holds for this fit and then goes back to what it was.
  const int64_t previousBudget = kernel::recordMemoryBudget();
  if (request.memoryBytes) kernel::setRecordMemoryBudget(*request.memoryBytes);
  fit.products.observationStatsWanted = observationStats;
  runFit(request, table, provider.get(), &fit.output, &fit.products);
  fit.output.messages.insert(fit.output.messages.begin(), notes.begin(), notes.end());
  addMessageHints(table, request, *provider, rows, &fit.output);
  addClusterWarnings(request, *provider, fit.products.estimableParameters, &fit.output);
  addSandwichNotes(table, request, *provider, fit.products.estimates, &fit.output);
  if (request.memoryBytes) kernel::setRecordMemoryBudget(previousBudget);
  return fit;
}

}  // namespace clustfit::cli
