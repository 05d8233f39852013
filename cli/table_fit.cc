// The fit of a request against an in-memory table: request check, provider, engine run.
#include "cli/table_fit.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cli/commands.h"
#include "cli/computed_terms.h"
#include "cli/data_provider.h"
#include "cli/fit_checks.h"
#include "cli/fit_messages.h"
#include "cli/formula.h"
#include "cli/pair_design_data.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"

namespace clustfit::cli {
namespace {

// A table that reads the numeric columns of `table` in place and copies its text columns, so
// that computed columns can be added without touching `table`.
CsvTable borrowingCopy(const CsvTable& table) {
  CsvTable copy;
  copy.source = table.source;
  copy.rowCount = table.rowCount;
  copy.columns.reserve(table.columns.size());
  for (const CsvColumn& column : table.columns) {
    CsvColumn& made = copy.columns.emplace_back();
    made.name = column.name;
    made.type = column.type;
    if (column.isNumeric()) {
      made.borrowed = column.values();
      if (made.borrowed.empty()) made.numbers = column.numbers;
    } else {
      made.textIds = column.textIds;
      made.dictionary = column.dictionary;
    }
  }
  return copy;
}

}  // namespace

TableFit fitTable(const CsvTable& given,
                  const RequestArgs& args,
                  bool observationStats,
                  const EngineHooks* hooks) {
  TableFit fit;
  fit.products.hooks = hooks;
  fit.output.status = kExitUsage;
  int32_t threads = 1;
  fit.input = resolveThreadCount(args, kernel::hostCpuCount(), &threads);
  if (!fit.input.ok()) return fit;
  // I(...) terms become columns of their own, as in the fit command, on a table of their own;
  // a formula that does not parse is reported by the request's checks.
  std::optional<CsvTable> withComputed;
  std::vector<ComputedFailures> computedFailures;
  if (Formula formula; parseFormula(args.model, &formula).ok() && !formula.computed.empty()) {
    withComputed = borrowingCopy(given);
    fit.input = addComputedColumns(formula.computed, &*withComputed, &computedFailures);
    if (!fit.input.ok()) {
      fit.input = InputStatus::error("--model: " + fit.input.message());
      return fit;
    }
  }
  const CsvTable& table = withComputed ? *withComputed : given;
  FitRequest request;
  fit.input = buildRequest(table, args, threads, &request);
  if (!fit.input.ok()) return fit;
  std::unique_ptr<DataProvider> provider;
  fit.input = DataProvider::create(table, request, &provider);
  if (!fit.input.ok()) return fit;
  fit.input = checkInitialValues(request, provider->design().columnCount());
  if (!fit.input.ok()) return fit;
  fit.input = resolveUserPairDesign(*provider, &request);
  if (!fit.input.ok()) return fit;
  // The program's own messages, as the fit command gives them; rows are named as the lines of
  // the table written as CSV.
  const DataLines rows;
  const auto run = [&](RunOutput* output) {
    // The budget is the process's: it holds for this fit and then goes back to what it was.
    const int64_t previousBudget = kernel::recordMemoryBudget();
    if (request.memoryBytes) kernel::setRecordMemoryBudget(*request.memoryBytes);
    fit.products.observationStatsWanted = observationStats;
    runFit(request, table, provider.get(), output, &fit.products);
    if (request.memoryBytes) kernel::setRecordMemoryBudget(previousBudget);
    return fit.products.estimableParameters;
  };
  if (hooks != nullptr && hooks->engineClusters) {
    // The table holds only some of the fit's rows: the program's notes, hints and cluster
    // warnings about it would not describe the fit. The engine's messages stay.
    run(&fit.output);
    return fit;
  }
  const bool fitted =
      fitWithProgramMessages({table, request, *provider, computedFailures, rows}, &fit.output, run);
  if (fitted) addSandwichNotes(table, request, *provider, fit.products.estimates, &fit.output);
  return fit;
}

}  // namespace clustfit::cli
